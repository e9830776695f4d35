// Controllers of later areas that the shell and its windows observe: the firewall, the firewall
// question notifier and the Guardian centre; and the stores the tunnel controller drives: the
// refusal log and the account. Each is an interface with an inert stand-in that the app uses until
// its area is built.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <platform/date.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
struct GuardianSnapshot;
}

namespace sarn::app {

class GuardianSource;
struct GuardStoreRow;  // <sarnvpn/shell/guard_store_row.hpp>

class MacFirewall {
 public:
  virtual ~MacFirewall() = default;
  virtual std::size_t pendingAskCount() const = 0;  // questions still within their answer time
  virtual std::int64_t protectBlockedToday() const = 0;
  virtual bool protectOnly() const = 0;
  virtual void setProtectOnly(bool on) = 0;
  virtual bool isProtectOnlyActive() const = 0;
  Signal& changed() { return changed_; }

 private:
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
  // A snapshot, then the notes, from `source`; each step skipped when nothing comes back.
  // `source` must outlive its answers.
  virtual void refresh(GuardianSource& /*source*/) {}
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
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

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Asks the account service whether the signed-in account is still signed in; nobody waits.
  virtual void refreshStatus() = 0;
};

// Stand-ins: nothing pending, nothing blocked, protection off.
class InertMacFirewall final : public MacFirewall {
 public:
  std::size_t pendingAskCount() const override { return 0; }
  std::int64_t protectBlockedToday() const override { return 0; }
  bool protectOnly() const override { return false; }
  void setProtectOnly(bool) override {}
  bool isProtectOnlyActive() const override { return false; }
};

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

// No log yet: nothing is kept or counted and no completion is ever called.
class InertGuardStore final : public GuardStore {
 public:
  void append(std::vector<Row> rows, platform::Date at, CountDone completion) override;
  void load(std::int64_t limit, RowsDone completion) override;
  void refusedCount(platform::Date since, CountDone completion) override;
};

class InertAccountStore final : public AccountStore {
 public:
  void refreshStatus() override {}
};

}  // namespace sarn::app
