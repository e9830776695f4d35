// Controllers of later areas that the shell and its windows observe: the firewall, the firewall
// question notifier and the Guardian centre; and the stores the tunnel controller drives: the
// refusal log and the account. Each is an interface with an inert stand-in that the app uses until
// its area is built.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {
struct GuardianSnapshot;
}

namespace sarn::app {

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
    std::string listVersion;
    std::optional<platform::Date> feedDate;
    friend bool operator==(const ProtectionInfo&, const ProtectionInfo&) = default;
  };
  virtual ~GuardianCenter() = default;
  virtual std::int64_t blockedToday() const = 0;
  virtual bool acknowledged() const = 0;
  virtual std::optional<ProtectionInfo> protection() const = 0;
  // What the tunnel controller sets and hands over while it polls the tunnel; the stand-in keeps
  // nothing.
  virtual void setBlockedToday(std::int64_t) {}
  virtual void setAcknowledged(bool) {}
  virtual void setProtection(std::optional<ProtectionInfo>) {}
  virtual void apply(const kit::GuardianSnapshot&, platform::Date /*at*/) {}
  virtual void handleNotes(std::string_view /*notes*/) {}
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
};

// The log of refused connections.
class GuardStore {
 public:
  virtual ~GuardStore() = default;
  // Counts the refusals logged since the start of `since`'s day (first-party hosts left out) and
  // hands the count to `completion` on the main queue.
  virtual void rows(platform::Date since, std::function<void(std::int64_t)> completion) = 0;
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

// No log yet: nothing is counted and the completion is never called.
class InertGuardStore final : public GuardStore {
 public:
  void rows(platform::Date, std::function<void(std::int64_t)>) override {}
};

class InertAccountStore final : public AccountStore {
 public:
  const std::optional<Account>& account() const override { return none_; }
  void refreshStatus() override {}

 private:
  std::optional<Account> none_;
};

}  // namespace sarn::app
