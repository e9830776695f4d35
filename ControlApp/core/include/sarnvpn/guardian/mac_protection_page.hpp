// The Protection page: the destinations Guardian refused or noticed, one group per host from the
// refusal log, filtered by "Blocked only" and a text, newest first, each with Allow; a header
// saying whether protection is on and how many were refused today; and the Traffic segment,
// whose panel is made afresh whenever `trafficIdentity` changes. The log is read when the page
// shows, every 5 seconds while it does, after each new batch the Guardian centre merged, and when
// another process announces changed rules. The page's snapshot is a GuardianBinding that the
// Rules sheet shares, so a rule changed there moves the header here. Main queue only; answers
// after the page is gone write nothing.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <platform/date.hpp>
#include <platform/notify_center.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class Localizer;
}
namespace sarn::app {

class Navigation;

// Sends `message` through the (first-party-filtered) source and hands back its snapshot, or none.
void fetchGuardianSnapshot(GuardianSource& source, std::string_view message, GuardianSource::SnapshotDone done);

class MacProtectionPage {
 public:
  static constexpr std::int64_t kLogLimit = 2000;
  static constexpr std::chrono::seconds kReloadInterval{5};
  enum class Segment { blocked, traffic };

  struct Group {
    std::string host;  // as logged; the row's identity
    std::int64_t count = 0;
    std::int64_t refused = 0;
    std::set<std::int64_t> ports;
    platform::Date last;
    std::int64_t bits = 0;
    std::string reason;
    friend bool operator==(const Group&, const Group&) = default;
  };

  struct Services {
    MainQueue* queue = nullptr;                // required: the reload timer
    std::shared_ptr<GuardStore> log;           // none: no rows
    std::shared_ptr<GuardianSource> source;    // the filtered live source; none: never a snapshot
    GuardianCenter* center = nullptr;          // today's count and the merge revision; must outlive
    MacFirewall* firewall = nullptr;           // protect-only and its count; must outlive
    Navigation* navigation = nullptr;          // the request to show Traffic; must outlive
    StoreProvider store;                       // the user rules and the Guardian switch
    platform::NotifyCenter* notify = nullptr;  // the protect notification: posted after Allow, heard
    std::function<bool()> scoringEnabled;      // default: the stored configuration's
    std::function<std::map<std::string, int>()> categories;  // the configuration's, key to bit
    std::optional<std::string> protectionName;
    const kit::Localizer* texts = nullptr;     // default: the process's
    std::function<platform::Date()> now;       // default: the clock
    MainQueue::Clock::duration interval = kReloadInterval;
  };

  explicit MacProtectionPage(Services services);
  ~MacProtectionPage();
  MacProtectionPage(const MacProtectionPage&) = delete;
  MacProtectionPage& operator=(const MacProtectionPage&) = delete;

  Segment segment() const { return segment_; }
  void setSegment(Segment segment);
  // Changes whenever the Traffic segment's panel is to be made afresh.
  std::int64_t trafficIdentity() const { return traffic_; }
  const std::vector<GuardStore::Row>& rows() const { return rows_; }
  const std::set<std::string, std::less<>>& allowed() const { return allowed_; }
  const std::string& filter() const { return filter_; }
  void setFilter(std::string filter);
  bool onlyBlocked() const { return onlyBlocked_; }
  void setOnlyBlocked(bool on);
  const std::optional<kit::GuardianSnapshot>& snap() const { return snap_->snapshot(); }
  // The snapshot as the Rules sheet binds it: a snapshot that sheet's answers bring replaces the
  // page's.
  const std::shared_ptr<GuardianBinding>& snapBinding() const { return snap_; }
  // The categories switched off, as the Rules sheet starts with them: the store's mask, 0 without
  // a store.
  std::int64_t rulesOffMask() const;

  // One group per host, newest first; built once per change of the rows or the filters.
  const std::vector<Group>& groups() const { return groups_; }
  bool protectionOn() const;
  std::int64_t blockedTodayCount() const;
  // "<name> · On" or "<name> · Off"; empty without a protection name.
  std::string titleLine() const;
  std::string countsLine() const;
  std::string categoryText(const Group& group) const;
  static std::string portsText(const Group& group);
  std::string lastText(const Group& group) const;
  std::string statusText(const Group& group) const;
  // The allow list holds normalised hosts: a host logged as "Example.COM." reads as allowed once
  // "example.com" is listed.
  bool isAllowed(const Group& group) const;
  // "Nothing blocked yet." without rows, "Nothing matches." when the filters hide them all;
  // empty while there are groups.
  std::string emptyText() const;

  // The log (at most 2000 rows) and the allow list afresh.
  void reload();
  // Stores the allow rule, tells the tunnel, keeps its snapshot, then reloads.
  void allow(const Group& group);
  // The page shows: a pending Traffic request, the snapshot, the log, then a reload every 5 s.
  void appear();
  // The page is hidden: no reload runs after.
  void disappear();
  // The navigation asked for the Traffic segment: shown, with a fresh panel; the request cleared.
  void trafficRequested();

  Signal& changed() { return changed_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  // Groups the rows once per change of the rows or of "Blocked only"; the text filter then only
  // picks from those groups.
  void regroup();
  void refilter();
  void schedule();
  std::shared_ptr<kit::SharedDefaults> store() const;

  Services s_;
  Segment segment_ = Segment::blocked;
  std::vector<GuardStore::Row> rows_;
  std::set<std::string, std::less<>> allowed_;
  std::string filter_;
  bool onlyBlocked_ = true;
  std::shared_ptr<GuardianBinding> snap_ = std::make_shared<GuardianBinding>();
  std::int64_t traffic_ = 0;
  // Every group of the rows, newest first, with its category lower-cased for the filter.
  std::vector<Group> all_;
  std::vector<std::string> allCategories_;
  std::vector<Group> groups_;
  // The configuration's categories and the texts made of them, read at each reload rather than
  // at each row (a title may come from the profile store).
  std::map<std::string, int> categories_;
  mutable std::map<std::pair<std::int64_t, std::string>, std::string, std::less<>> categoryTexts_;
  bool appeared_ = false;
  std::optional<MainQueue::TimerId> timer_;
  std::int64_t seenRevision_ = 0;
  Signal::Subscription centerChanged_;
  Signal::Subscription navigationChanged_;
  Signal::Subscription firewallChanged_;
  Signal::Subscription snapChanged_;
  platform::NotifyObservation rulesAnnounced_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
