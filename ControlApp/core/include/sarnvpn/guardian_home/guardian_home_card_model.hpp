// The home page's protection card: whether protection is on, its status line, today's blocked
// count, the Guardian switch and, while protection runs with the switch on, the newest notices of
// the card's own feed. While the card is on screen a task keyed on `connected` reads the stored
// switch and, while connected, refreshes the enabled block lists once and then the feed every 5
// seconds; there is never more than one refresh at a time. Main queue only.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_feed_model.hpp>
#include <sarnvpn/guardian/guardian_profiles.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

struct GuardianHomeCardServices {
  MainQueue* queue = nullptr;                        // required
  StoreProvider store;                               // the stored switch; none: reads on, writes skipped
  std::shared_ptr<GuardianSource> source;            // the switch's message; none: nothing sent
  std::shared_ptr<GuardianTrafficSource> traffic;    // the feed's flows and scores; none: no refresh
  std::shared_ptr<GuardianProfileSource> profiles;   // the enabled lists; none: skipped
  std::function<bool()> scoringEnabled;              // remote scoring's switch; none: on
  std::function<void()> switchChanged;               // after the switch is stored
  std::function<void()> showTraffic;                 // "See all" beside the protection pane
  std::function<void()> seeAll;                      // "See all" elsewhere (the home page's action)
  const kit::Localizer* texts = nullptr;             // default: the process's
  const kit::LocaleFormats* formats = nullptr;       // default: the process's
  std::optional<std::string> protectionName;
  std::string displayName;
  std::function<platform::Date()> now;               // default: the clock
};

class GuardianHomeCardModel {
 public:
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr double kRecentSeconds = 3600;
  static constexpr std::size_t kRecentRows = 3;

  // One drawn notice; `index` is its place in the feed's notices.
  struct Row {
    std::size_t index = 0;
    std::string kind;    // "blocked", "flagged", "unusual"
    std::string symbol;
    std::string tone;    // a named colour: "red", "orange", "purple"
    std::string title;   // "<kind label> · <host>"
    std::string detail;  // "· <detail>"
    std::string time;    // how long ago, as of the last refresh
    friend bool operator==(const Row&, const Row&) = default;
  };

  GuardianHomeCardModel(GuardianHomeCardServices services, GuardianFeedModel::Services feed);
  ~GuardianHomeCardModel();
  GuardianHomeCardModel(const GuardianHomeCardModel&) = delete;
  GuardianHomeCardModel& operator=(const GuardianHomeCardModel&) = delete;

  // The home page's arguments: protection runs (tunnel connected or protect-only) and the count.
  void setArgs(bool connected, std::int64_t blockedToday);
  // The card is on screen: the task runs only then.
  void setShown(bool shown);
  void setPaneShown(bool shown) { paneShown_ = shown; }

  bool connected() const { return connected_; }
  bool on() const { return on_; }
  // Protection runs, the switch is on and remote scoring is switched on.
  bool active() const;
  // The notices section: protection runs and the switch is on, active or not.
  bool showsNotices() const { return connected_ && on_; }
  bool switchEnabled() const { return connected_; }

  std::string icon() const { return active() ? "checkmark.shield.fill" : "shield.slash"; }
  std::string title() const;
  std::string status() const;
  bool showsCount() const { return active(); }
  std::string count() const { return std::to_string(blockedToday_); }
  std::string countCaption() const;
  std::string latestTitle() const;
  std::string askTitle() const;
  std::string seeAllTitle() const;

  // The latest notices: the first three when the newest is less than an hour old (or dated ahead),
  // else the newest alone. Texts as of the last refresh.
  const std::vector<Row>& rows() const { return rows_; }
  static std::size_t latestCount(const std::vector<GuardianNotice>& notices, platform::Date now);

  // The notice a row shows and its host's cached score, for the detail sheet.
  std::optional<GuardianNotice> notice(std::size_t index) const;
  std::optional<kit::GuardianScore> score(const std::string& host) const;

  // The switch: stored, announced, then sent to the running tunnel (reply ignored).
  void setOn(bool on);
  void seeAll();

  // A refresh runs or the next one waits.
  bool refreshing() const { return busy_ || timer_.has_value(); }
  GuardianFeedModel& feed() { return feed_; }
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  std::shared_ptr<kit::SharedDefaults> store() const;
  void restart();
  void start();
  void poll(std::uint64_t run);
  // A step of run `run` ended: true when that run is still the current one.
  bool stepEnded(std::uint64_t run);
  void refreshRows();

  GuardianHomeCardServices s_;
  GuardianFeedModel feed_;
  bool connected_ = false;
  std::int64_t blockedToday_ = 0;
  bool shown_ = false;
  bool paneShown_ = false;
  bool on_ = true;
  std::uint64_t run_ = 0;
  bool busy_ = false;
  bool startPending_ = false;
  std::optional<MainQueue::TimerId> timer_;
  std::vector<Row> rows_;
  Signal::Subscription feedChanged_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
