// LiveGuardStore: the refused-connection log in "guard-events.json", private to the app (0600 in
// a 0700 folder of the user's data directory): read once, merged in memory with repeats dropped,
// pruned to 30 days and 2000 rows, rewritten whole after each change. One worker ("guard.store")
// owns the rows and the file; every operation is queued to it in call order and completes on the
// main queue in the same order. Nothing here blocks the caller.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/shell/main_queue.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sarn::kit {
class BrandRuntime;
}

namespace sarn::app {

class LiveGuardStore final : public GuardStore {
 public:
  static constexpr std::string_view kFileName = "guard-events.json";
  static constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;  // a longer file reads as empty
  static constexpr std::size_t kMaxRows = 2000;
  static constexpr double kMaxAge = 2592000;     // 30 days before the append's moment
  static constexpr double kRepeatWindow = 2;     // seconds either side: the same event again

  // Runs one job after another, in order (the store's worker unless a test gives its own).
  using Worker = std::function<void(std::function<void()>)>;
  struct Options {
    std::filesystem::path folder;  // holds the file; created at the first save
    std::function<kit::GuardianScoreCache()> scores = [] { return kit::GuardianScoreCache::load(); };
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty = [] { return kit::FirstParty::current(); };
    kit::Calendar calendar = kit::Calendar::current();
    Worker worker;  // none: a thread of the store's own
  };

  LiveGuardStore(MainQueue& queue, Options options);
  // Finishes the work already queued (a pending save included), then stops the worker.
  ~LiveGuardStore() override;

  // ${XDG_DATA_HOME:-$HOME/.local/share}/<app bundle id, else the brand id>.
  static std::filesystem::path defaultFolder(const kit::BrandRuntime& brand);

  void append(std::vector<Row> rows, platform::Date at, CountDone completion) override;
  void load(std::int64_t limit, RowsDone completion) override;
  void refusedCount(platform::Date since, CountDone completion) override;

  // host U+001F port U+001F "true"/"false": rows under one key are one event when close in time.
  static std::string indexKey(const Row& row);
  // The file's form: a JSON array of rows as given, "ts" in seconds since 2001.
  static std::string encode(const std::vector<Row>& rows);
  // None unless the text is such an array and every row has every key but "ctx" with its type.
  static std::optional<std::vector<Row>> decode(std::string_view text);

 private:
  void submit(std::function<void()> job);
  void runWorker();
  // Worker side.
  void ensureLoaded();
  void rebuildIndex();
  bool isRepeat(const std::string& key, double ts) const;
  bool merge(std::vector<Row> rows, platform::Date at);
  void save();
  std::int64_t refusedToday(platform::Date at) const;
  std::vector<Row> newest(std::size_t limit) const;

  MainQueue& queue_;
  Options o_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;

  // Owned by the worker.
  bool loaded_ = false;
  std::vector<Row> rows_;
  std::map<std::string, std::multiset<double>, std::less<>> index_;
};

}  // namespace sarn::app
