// Doubles of the tunnel controller's surroundings for manual-time tests: the VPN preferences and
// tunnel sessions in memory, a scripted activator, and recording Guardian and account stores.
// Every completion is posted to the main queue, as the real ones arrive.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/connection/tunnel_extension.hpp>
#include <sarnvpn/connection/vpn_preferences.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>

#include <SarnVPNKit/guardian/records.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app::testing {

// Stands in for the system side of a tunnel controller, so a test can script answers and failures
// and inspect the requests made. Configurations, session statuses and replies sit in plain fields,
// and calls add to records that the test reads. A call works out its result at once from those
// fields, then queues the completion, so changes made before the queue runs do not alter an answer
// already on its way. Requests do not move a session by themselves: the test pushes statuses and
// answers activation requests itself. The queue must outlive the doubles, and these must outlive
// the tasks that refer to them.
class FakeVpnService final : public VpnPreferences, public TunnelSession {
 public:
  explicit FakeVpnService(MainQueue& queue) : queue_(queue) {}

  // ---- script ----
  std::vector<TunnelConfiguration> saved;
  // Each failure stays in force for every matching call until the test resets it.
  std::optional<ControlFailure> loadFailure, saveFailure, reloadFailure, startFailure;
  std::map<std::string, SessionStatus> statuses;
  // The provider's reply to a message (none: no data); by default none.
  std::function<std::optional<Bytes>(const std::string& identifier, const std::string& message)> reply;
  // Replies of messages wait in `held` until released.
  bool holdReplies = false;

  // ---- record ----
  int loads = 0;
  std::vector<TunnelConfiguration> saves;
  std::vector<std::string> reloads, starts, stops;
  std::vector<std::optional<nlohmann::json>> wgtcpProfiles;  // handed over, in order (none: removed)
  // One list for both kinds of call, because separate lists could not show that the profile went
  // in before the start.
  std::vector<std::string> handOverOrder;                    // "profile" and "start", in order
  std::vector<std::pair<std::string, std::string>> messages;  // identifier, text
  int observeCalls = 0;
  std::vector<std::function<void()>> held;

  // A status change as the system reports it; the provider defaults to the saved configuration's.
  void push(const std::string& identifier, SessionStatus status, std::optional<std::string> provider = std::nullopt) {
    // The status can be read through status() at once, while the handler hears of it only when the
    // queue runs. The handler is looked up at that later moment, so one registered after the push
    // but before the drain still gets the change.
    statuses[identifier] = status;
    std::string p = provider ? *provider : providerOf(identifier);
    queue_.post([this, change = SessionStatusChange{identifier, p, status}] {
      if (handler_) handler_(change);
    });
  }
  void push(const std::string& identifier, VpnStatus status, std::optional<platform::Date> since = std::nullopt) {
    push(identifier, SessionStatus{status, since});
  }
  // Guardian messages logged to and answered from fixture files in `dir`, as sarn-fake-tunneld
  // --guardian does; other messages as `reply` was before.
  void answerGuardianFrom(std::filesystem::path dir) {
    // The earlier `reply` is moved into the lambda before the new one is assigned, so the lambda
    // falls back to the old function and not to itself.
    reply = [dir = std::move(dir), other = std::move(reply)](const std::string& id, const std::string& text) {
      // The outer optional says whether the message was a Guardian one. A Guardian message without
      // a fixture therefore returns "no data" here and does not reach `other`.
      if (auto scripted = guardianFixtureReply(dir, text)) return std::move(*scripted);
      return other ? other(id, text) : std::nullopt;
    };
  }
  void releaseHeld() {
    // The list is taken out first, so the loop works on its own copy and `held` is empty for new
    // messages. Each entry only posts its completion, so the queue must still run before callbacks
    // fire. `holdReplies` keeps its value.
    auto h = std::move(held);
    held.clear();
    for (auto& f : h) f();
  }
  bool observed() const { return static_cast<bool>(handler_); }
  std::size_t messageCount(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.second == text;
    return n;
  }

  // ---- VpnPreferences ----
  void loadAll(Done<Configurations> done) override {
    ++loads;
    // The result holds a copy of `saved` as it is now; a save made before delivery does not show
    // up in it.
    ControlResult<Configurations> r = loadFailure ? ControlResult<Configurations>(*loadFailure) : saved;
    queue_.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void save(TunnelConfiguration c, Done<TunnelConfiguration> done) override {
    // Recorded before an identifier is given and before the failure check, so a new configuration
    // appears here with an empty identifier, and refused saves are listed too.
    saves.push_back(c);
    ControlResult<TunnelConfiguration> r;
    if (saveFailure) {
      r = *saveFailure;
    } else {
      // Two new configurations become "CFG-1" and "CFG-2". One that brings its own identifier does
      // not advance the counter.
      if (c.identifier.empty()) c.identifier = "CFG-" + std::to_string(++nextId_);
      bool replaced = false;
      for (auto& s : saved)
        if (s.identifier == c.identifier) {
          s = c;
          replaced = true;
        }
      // An identifier that matches nothing saved is added as a new entry, keeping the identifier
      // it came with.
      if (!replaced) saved.push_back(c);
      r = c;
    }
    queue_.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void load(std::string identifier, Done<TunnelConfiguration> done) override {
    reloads.push_back(identifier);
    // Starts as the failure for an unknown identifier; the scripted failure or a matching saved
    // entry overwrites it.
    ControlResult<TunnelConfiguration> r = ControlFailure{"no-configuration", "not saved"};
    if (reloadFailure) r = *reloadFailure;
    else
      for (const auto& s : saved)
        if (s.identifier == identifier) r = s;
    queue_.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  // ---- TunnelSession ----
  SessionStatus status(const std::string& identifier) const override {
    const auto it = statuses.find(identifier);
    // An identifier without a pushed status reads as a default SessionStatus.
    return it == statuses.end() ? SessionStatus{} : it->second;
  }
  void start(const std::string& identifier, std::function<void(ControlResult<void>)> done) override {
    starts.push_back(identifier);
    handOverOrder.push_back("start");
    // Success means only that the request was accepted. `statuses` is untouched, so the test has
    // to push connecting or connected itself.
    ControlResult<void> r = startFailure ? ControlResult<void>(*startFailure) : ControlResult<void>();
    queue_.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void stop(const std::string& identifier) override { stops.push_back(identifier); }
  void sendMessage(const std::string& identifier, Bytes message, std::function<void(std::optional<Bytes>)> done) override {
    std::string text(message.begin(), message.end());
    messages.emplace_back(identifier, text);
    // The answer is fixed when the message is sent: replacing `reply` while the message is held
    // does not change it.
    auto answer = reply ? reply(identifier, text) : std::nullopt;
    auto deliver = [this, done = std::move(done), answer = std::move(answer)]() mutable {
      queue_.post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    };
    if (holdReplies) held.push_back(std::move(deliver));
    else deliver();
  }
  void setWgtcpProfile(std::optional<nlohmann::json> profile, std::function<void(ControlResult<void>)> done) override {
    wgtcpProfiles.push_back(std::move(profile));
    handOverOrder.push_back("profile");
    queue_.post([done = std::move(done)] { done(ControlResult<void>()); });
  }
  void observe(StatusHandler handler) override {
    ++observeCalls;
    // There is one handler at a time; a second call replaces the first, and an empty handler makes
    // observed() false.
    handler_ = std::move(handler);
  }

 private:
  std::string providerOf(const std::string& identifier) const {
    for (const auto& s : saved)
      if (s.identifier == identifier) return s.providerBundleIdentifier;
    // An unsaved identifier gives an empty provider, which push() then reports as it is.
    return {};
  }

  MainQueue& queue_;
  StatusHandler handler_;
  int nextId_ = 0;
};

// Records the requests; the test answers them.
class FakeTunnelActivator final : public TunnelActivator {
 public:
  explicit FakeTunnelActivator(MainQueue& queue) : queue_(queue) {}

  struct Submitted {
    ActivationDelegate::RequestId id;
    // Not owned: the delegate must live until the posted answers have run.
    ActivationDelegate* delegate;
  };
  std::vector<Submitted> requests;

  void submit(ActivationDelegate::RequestId id, ActivationDelegate& delegate) override {
    requests.push_back({id, &delegate});
  }
  // Answers of request `i` (in submission order), delivered on the main queue.
  void needsApproval(std::size_t i) {
    // at() throws for an index that was not submitted. The entry is copied, so later submissions
    // may grow the vector before the task runs.
    auto r = requests.at(i);
    queue_.post([r] { r.delegate->requestNeedsUserApproval(r.id); });
  }
  void finish(std::size_t i, ActivationDelegate::Result result = ActivationDelegate::Result::completed) {
    auto r = requests.at(i);
    queue_.post([r, result] { r.delegate->requestDidFinish(r.id, result); });
  }
  void failWith(std::size_t i, std::string text) {
    auto r = requests.at(i);
    queue_.post([r, text] { r.delegate->requestDidFail(r.id, text); });
  }

 private:
  MainQueue& queue_;
};

// A Guardian centre that keeps its fields and logs every call in order.
class RecordingGuardianCenter final : public GuardianCenter {
 public:
  std::vector<std::string> calls;
  // Snapshots in the order they were applied, kept whole even where apply() uses just a few of
  // their fields.
  std::vector<kit::GuardianSnapshot> applied;
  std::vector<std::string> notes;

  std::int64_t blockedToday() const override { return blocked_; }
  bool acknowledged() const override { return acknowledged_; }
  std::optional<ProtectionInfo> protection() const override { return protection_; }
  // Unlike a centre that signals its observers, the setters here only store and log; they do not
  // call changed().notify().
  void setBlockedToday(std::int64_t n) override {
    blocked_ = n;
    calls.push_back("blockedToday=" + std::to_string(n));
  }
  void setAcknowledged(bool v) override {
    acknowledged_ = v;
    calls.push_back(v ? "acknowledged=true" : "acknowledged=false");
  }
  void setProtection(std::optional<ProtectionInfo> p) override {
    protection_ = std::move(p);
    // Tests the member, since the argument has been moved from by now.
    calls.push_back(protection_ ? "protection=set" : "protection=none");
  }
  void apply(const kit::GuardianSnapshot& s, platform::Date) override {
    applied.push_back(s);
    // What the centre's own area does with a snapshot, as far as these tests look.
    acknowledged_ = s.capsAcknowledged.value_or(false);
    // A snapshot without `protectionEnabled` leaves the earlier protection in place, whereas a
    // missing `capsAcknowledged` resets the acknowledgement to false. A value of false still
    // counts as set and is stored.
    if (s.protectionEnabled) protection_ = ProtectionInfo{*s.protectionEnabled, s.protectionListVersion.value_or(""), ""};
    calls.push_back("apply");
  }
  void handleNotes(std::string_view n) override {
    notes.emplace_back(n);
    calls.push_back("notes");
  }

 private:
  std::int64_t blocked_ = 0;
  bool acknowledged_ = false;
  std::optional<ProtectionInfo> protection_;
};

// Answers every count with `count` and every load with `loaded`, posted to the main queue, and
// records what it was asked.
class RecordingGuardStore final : public GuardStore {
 public:
  explicit RecordingGuardStore(MainQueue& queue, std::int64_t n = 0) : count(n), queue_(queue) {}
  void append(std::vector<Row> rows, platform::Date at, CountDone completion) override {
    appended.emplace_back(std::move(rows), at);
    // `count` is copied when the call is made and does not grow with the rows appended; the test
    // sets it.
    queue_.post([completion = std::move(completion), n = count] { completion(n); });
  }
  void load(std::int64_t limit, RowsDone completion) override {
    // The limit is only recorded. With a limit of 2 and five rows in `loaded`, all five come back.
    limits.push_back(limit);
    queue_.post([completion = std::move(completion), rows = loaded] { completion(rows); });
  }
  void refusedCount(platform::Date since, CountDone completion) override {
    // The date does not filter anything; the answer is `count` whatever the start of the period.
    asked.push_back(since);
    queue_.post([completion = std::move(completion), n = count] { completion(n); });
  }
  std::int64_t count;
  std::vector<Row> loaded;
  std::vector<platform::Date> asked;
  std::vector<std::pair<std::vector<Row>, platform::Date>> appended;
  std::vector<std::int64_t> limits;

 private:
  MainQueue& queue_;
};

// Counts refresh requests and nothing more: a refresh neither changes the account nor signals, and
// account() stays empty because nothing here fills it.
class RecordingAccountStore final : public AccountStore {
 public:
  const std::optional<Account>& account() const override { return account_; }
  void refreshStatus() override { ++refreshes; }
  int refreshes = 0;

 private:
  std::optional<Account> account_;
};

}  // namespace sarn::app::testing
