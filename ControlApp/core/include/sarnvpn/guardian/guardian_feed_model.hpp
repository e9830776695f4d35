// The home card's feed: one notice per destination, newest first, from the tunnel's flow report
// (scored bad: flagged; marked unusual: unusual), the shared score cache and the log of refused
// connections (blocked). Main queue only; the source's and the log's completions come there. A
// poll whose answers arrive after the model is gone changes nothing.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

struct GuardianNotice {
  enum class Kind { blocked, flagged, unusual };
  Kind kind = Kind::blocked;
  std::string host;
  std::string detail;
  platform::Date at;
  std::optional<kit::GuardianContext> ctx;
  std::optional<std::string> cc;
  friend bool operator==(const GuardianNotice&, const GuardianNotice&) = default;
};

class GuardianFeedModel {
 public:
  static constexpr std::int64_t kLogRows = 200;
  using Done = std::function<void()>;

  struct Services {
    std::shared_ptr<GuardStore> log;  // none: no blocked notices
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty;  // default: the kit's current set
    // The configuration's protection categories, key to bit, for the blocked notices' texts.
    std::function<std::map<std::string, int>()> categories;
    const kit::Localizer* texts = nullptr;        // default: the process's
    const kit::LocaleFormats* formats = nullptr;  // default: the process's
    std::function<platform::Date()> now;          // default: the clock
  };

  explicit GuardianFeedModel(Services services);
  ~GuardianFeedModel();
  GuardianFeedModel(const GuardianFeedModel&) = delete;
  GuardianFeedModel& operator=(const GuardianFeedModel&) = delete;

  const std::vector<GuardianNotice>& notices() const { return notices_; }
  // The cache as the last poll read it, first-party entries removed.
  const kit::GuardianScoreCache& scores() const { return scores_; }

  // Flows, scores, then the log; publishes `scores` every time and `notices` when they differ.
  // `source` must outlive the poll. `done` runs when the poll ended (not when the model is gone).
  void poll(GuardianTrafficSource& source, Done done = {});

  // Every publish: `scores` each poll, `notices` when they changed.
  Signal& changed() { return changed_; }
  // Only when `notices` changed.
  Signal& noticesChanged() { return noticesChanged_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  void finish(std::vector<GuardianNotice> notices, const std::vector<kit::GuardianFlow>& flows,
              std::vector<GuardStore::Row> rows, platform::Date now);

  Services s_;
  std::vector<GuardianNotice> notices_;
  kit::GuardianScoreCache scores_;
  Signal changed_;
  Signal noticesChanged_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
