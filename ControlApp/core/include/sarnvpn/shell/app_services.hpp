// Controllers of other areas that the shell and its windows observe: the firewall, the firewall
// question notifier and the Guardian centre; and the stores the tunnel controller drives: the
// refusal log and the account. Each is an interface with an inert stand-in that the app uses until
// its area is built.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <FirewallModel/records.hpp>
#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::kit {
struct GuardianSnapshot;
}

namespace sarn::app {

class GuardianSource;
struct GuardStoreRow;  // <sarnvpn/shell/guard_store_row.hpp>

// The per-app firewall as the windows see it: the filter's and the proxy's state, the flow log,
// the questions still open, the rules, the protect-only switch and report, and the per-app rows.
// Every assignment of a published value emits `changed` once. The operations of the stand-in do
// nothing; the live controller is the firewall area's.
class MacFirewall {
 public:
  struct Status {
    enum class Kind { error, unknown, off, awaitingApproval, active };
    Kind kind = Kind::unknown;
    std::string text;  // with error only

    static Status error(std::string text) { return {Kind::error, std::move(text)}; }
    bool is(Kind k) const { return kind == k; }
    friend bool operator==(const Status&, const Status&) = default;
  };
  // One app row of the Apps page.
  struct AppInfo {
    std::string id;
    std::string name;
    std::optional<std::string> icon;  // an icon theme name or an absolute file path
    std::int64_t flows = 0;
    std::int64_t blocked = 0;
    std::int64_t hosts = 0;
    std::optional<double> last;  // seconds since 1970; none for an app known only by its rule
    firewall::FWAppRule::Policy policy = firewall::FWAppRule::Policy::default_;
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
  };
  // One destination of an app: its flows to one host and port.
  struct Destination {
    std::string host;
    std::int64_t port = 0;
    bool udp = false;
    std::int64_t count = 0;
    std::int64_t blocked = 0;
    std::int64_t learned = 0;
    double last = 0;
    std::string reason;
    std::string id() const { return host + ":" + std::to_string(port); }
    friend bool operator==(const Destination&, const Destination&) = default;
  };
  // The two firewall services: the filter (sarn-filterd) and the per-app proxy (sarn-proxyd).
  enum class Service { filter, proxy };
  struct AppIdentity {
    std::string name;
    std::optional<std::string> icon;
    friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
  };

  virtual ~MacFirewall() = default;

  const Status& status() const { return state_.status; }
  const Status& proxyStatus() const { return state_.proxyStatus; }
  const std::vector<firewall::FWFlow>& flows() const { return state_.flows; }
  const std::optional<double>& since() const { return state_.since; }
  const std::vector<AppInfo>& apps() const { return state_.apps; }
  // Oldest first, each younger than the answer time.
  const std::vector<firewall::FWAsk>& asks() const { return state_.asks; }
  const firewall::FWRules& rules() const { return state_.rules; }
  bool protectOnly() const { return state_.protectOnly; }
  const std::optional<firewall::FWProtectState>& protectState() const { return state_.protectState; }
  std::int64_t protectBlockedToday() const { return state_.protectBlockedToday; }
  std::size_t pendingAskCount() const { return state_.asks.size(); }

  virtual bool isProtectOnlyActive() const { return false; }
  virtual bool isExtensionSilent() const { return false; }
  // The path of `name` in the shared directory (the directory itself for ""); none without one.
  virtual std::optional<std::string> sharedFilePath(std::string_view /*name*/) const { return std::nullopt; }

  virtual void setPolicy(const std::string& /*app*/, firewall::FWAppRule::Policy) {}
  virtual void setRoute(const std::string& /*app*/, firewall::FWAppRule::Route) {}
  // None clears the host's rule.
  virtual void setHostRule(const std::string& /*app*/, const std::string& /*host*/, std::optional<firewall::FWVerdict>) {}
  virtual std::optional<firewall::FWVerdict> hostRule(const std::string& /*app*/, const std::string& /*host*/) const {
    return std::nullopt;
  }
  // Changes the rules (mode, Protect Mode, a forgotten app) and saves them.
  virtual void changeRules(const std::function<void(firewall::FWRules&)>& /*change*/) {}
  virtual void saveRules() {}
  virtual void setProtectOnly(bool /*on*/) {}
  virtual void answer(const firewall::FWAsk&, firewall::FWVerdict, firewall::FWAnswer::Scope) {}
  // The questions of one app, oldest first.
  virtual void answer(const std::vector<firewall::FWAsk>&, firewall::FWVerdict, firewall::FWAnswer::Scope) {}
  // Newest first.
  virtual std::vector<Destination> destinations(std::string_view /*app*/) const { return {}; }
  virtual AppIdentity appIdentity(const std::string& app) { return {app, std::nullopt}; }
  // "Turn on": installs and starts the service; one request per service at a time.
  virtual void activate(Service) {}
  // "Check again": reads the service's configuration again.
  virtual void checkAgain(Service) {}
  // "Ask for Approval": saves the service's configuration again, so that the system asks again.
  virtual void askForApproval(Service) {}

  Signal& changed() { return changed_; }

 protected:
  struct State {
    Status status;
    Status proxyStatus;
    std::vector<firewall::FWFlow> flows;
    std::optional<double> since;
    std::vector<AppInfo> apps;
    std::vector<firewall::FWAsk> asks;
    firewall::FWRules rules;
    bool protectOnly = false;
    std::optional<firewall::FWProtectState> protectState;
    std::int64_t protectBlockedToday = 0;
  };
  // Publishes one value: a single change notification per assignment.
  template <typename T, typename V>
  void assign(T State::*field, V&& value) {
    state_.*field = std::forward<V>(value);
    changed_.notify();
  }
  const State& state() const { return state_; }

 private:
  State state_;
  Signal changed_;
};

class MacAskNotifier {
 public:
  enum class Authorization { notDetermined, denied, authorized, provisional, ephemeral };
  virtual ~MacAskNotifier() = default;
  // Called once at launch, on the main thread, before the tunnel controller's start is queued.
  virtual void start() = 0;
  virtual Authorization authorization() const = 0;
  // Asks the user for permission to notify; whatever the answer, the status is read again.
  virtual void requestAuthorization() {}
  // Reads the permission status again; `changed` tells when it arrived.
  virtual void refreshAuthorization() {}
  // Whether the main window is in front of the user, where the Apps page shows the questions.
  virtual bool isMainWindowVisible() const { return false; }
  // The firewall's open questions, oldest first, and the notifications brought in line with them.
  virtual void setAsks(std::vector<firewall::FWAsk> /*asks*/) {}
  virtual void reconcile() {}
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
};

class GuardianCenter {
 public:
  struct ProtectionInfo {
    bool enabled = false;
    std::string listVersion;  // empty when the tunnel reported none
    std::string feedDate;     // as the tunnel reports it; empty when none
    friend bool operator==(const ProtectionInfo&, const ProtectionInfo&) = default;
  };
  // The latest notice the tunnel sent down: plain texts, never both empty; a URL only when it is
  // https with a host.
  struct Notice {
    std::string title;
    std::string body;
    std::optional<std::string> url;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  virtual ~GuardianCenter() = default;
  virtual std::int64_t blockedToday() const = 0;
  virtual bool acknowledged() const = 0;
  virtual std::optional<ProtectionInfo> protection() const = 0;
  virtual std::optional<Notice> notice() const { return std::nullopt; }
  // Counts the batches of events the log has taken from snapshots.
  virtual std::int64_t revision() const { return 0; }
  // What the tunnel controller sets and hands over while it polls the tunnel; the stand-in keeps
  // nothing.
  virtual void setBlockedToday(std::int64_t) {}
  virtual void setAcknowledged(bool) {}
  virtual void setProtection(std::optional<ProtectionInfo>) {}
  virtual void apply(const kit::GuardianSnapshot&, platform::Date /*at*/) {}
  virtual void handleNotes(std::string_view /*notes*/) {}
  // One pass over `source`: its snapshot applied, then its notes handled (asked for also when no
  // snapshot came); then `done`. The centre and the source are held weakly: when either is gone by
  // the time an answer comes, the pass ends there and `done` is not called. Defined beside
  // GuardianSource, in the connection area.
  void refresh(const std::shared_ptr<GuardianSource>& source, std::function<void()> done = {});
  // The time an applied snapshot is dated with.
  virtual platform::Date clock() const { return platform::Date::now(); }
  // Expires with the centre: completions that may outlive it hold this instead of the centre.
  std::weak_ptr<const int> life() const { return life_; }
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The log of refused and noticed connections. Every operation runs after the ones asked before it
// and completes on the main queue; none blocks the caller.
class GuardStore {
 public:
  using Row = GuardStoreRow;
  using CountDone = std::function<void(std::int64_t)>;
  using RowsDone = std::function<void(std::vector<Row>)>;
  virtual ~GuardStore() = default;
  // Merges `rows` (repeats of logged events dropped), saves when any was added, and completes with
  // today's refused count as of `at`, which is also the reference for the 30-day prune.
  virtual void append(std::vector<Row> rows, platform::Date at, CountDone completion) = 0;
  // The newest rows, newest first, up to `limit`, first-party hosts left out.
  virtual void load(std::int64_t limit, RowsDone completion) = 0;
  // Counts the refusals logged since the start of `since`'s day (first-party hosts left out).
  virtual void refusedCount(platform::Date since, CountDone completion) = 0;
};

// The optional signed-in account (e-mail address and account code). Main thread only.
class AccountStore {
 public:
  struct Account {
    std::string email;
    std::optional<std::string> accountCode;
    friend bool operator==(const Account&, const Account&) = default;
  };
  // Absent: the user's message for the failure.
  using DeleteCompletion = std::function<void(std::optional<std::string> message)>;

  virtual ~AccountStore() = default;
  // Published: none means signed out.
  virtual const std::optional<Account>& account() const = 0;
  // Keeps and publishes the account.
  virtual void save(const Account&) {}
  // Records a successful verification of `sentEmail`: the reply's "email" and "account_code"
  // where they are texts.
  virtual void apply(const nlohmann::json& /*verifyReply*/, const std::string& /*sentEmail*/) {}
  virtual void signOut() {}
  // Deletes the account on the service; on success the install also gets a new client id.
  virtual void deleteAccount(DeleteCompletion /*completion*/) {}
  // Asks the account service whether the signed-in account is still signed in; nobody waits.
  virtual void refreshStatus() = 0;
  // The account changed, or the client id did.
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
};

// Stand-ins: nothing pending, nothing blocked, protection off.
class InertMacFirewall final : public MacFirewall {};

class InertMacAskNotifier final : public MacAskNotifier {
 public:
  void start() override {}
  Authorization authorization() const override { return Authorization::notDetermined; }
};

class InertGuardianCenter final : public GuardianCenter {
 public:
  std::int64_t blockedToday() const override { return 0; }
  bool acknowledged() const override { return false; }
  std::optional<ProtectionInfo> protection() const override { return std::nullopt; }
};

// No log yet: nothing is kept or counted. `load` completes at once with no rows (a feed waits for
// it before it publishes); the others never complete.
class InertGuardStore final : public GuardStore {
 public:
  void append(std::vector<Row> rows, platform::Date at, CountDone completion) override;
  void load(std::int64_t limit, RowsDone completion) override;
  void refusedCount(platform::Date since, CountDone completion) override;
};

class InertAccountStore final : public AccountStore {
 public:
  const std::optional<Account>& account() const override { return none_; }
  void refreshStatus() override {}

 private:
  std::optional<Account> none_;
};

}  // namespace sarn::app
