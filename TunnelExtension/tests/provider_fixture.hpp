// What the provider's tests share: a brand over a temporary shared directory, the kit's recording
// fakes of both engines (optionally held at their start), a packet bridge that runs until told to
// quit, the recording host, a fixed wall clock and a captured system log.
#pragma once

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"

#include "fake_core.hpp"
#include "fake_wgtcp.hpp"

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/recording_tunnel_host.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/retry_eintr.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace sarn::tunnel::testing {

// True when `wanted` appear in `lines` in that order, each found after the one before.
inline bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    // Steps past the match, so one line can't serve two wanted entries: {"a","a"} is not found in
    // {"a","b"}. Other lines may stand in between.
    ++at;
  }
  return true;
}

using namespace std::chrono_literals;

// An ordered record of what happened, shared by the fakes.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  // Returns a copy, so the caller can go through it while other threads keep adding.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has(const std::string& e) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  // Waits until `e` happened `n` times.
  bool waitCount(const std::string& e, long n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    // Counts from the start of the record, as entries are not removed. To wait for a second
    // heartbeat ask for 2, not for 1 again. False means that the time ran out.
    return changed_.wait_for(lock, limit, [&] { return std::count(events_.begin(), events_.end(), e) >= n; });
  }
  bool waitFor(const std::string& e, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Runs until its stop is requested; told to, it keeps running after that until released.
class FakeBridge final : public PacketBridge {
 public:
  explicit FakeBridge(Events& events) : events_(events) {}
  int run(std::string_view config, int tunFd, const bridge::StopHandle& stop) override {
    {
      // The configuration is copied and the descriptor noted before the event is added, so a test
      // that has seen "bridge-running" can read both.
      std::lock_guard lock(mutex_);
      configs_.emplace_back(config);
      fds_.push_back(tunFd);
      changed_.notify_all();
    }
    events_.add("bridge-running");
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    // The stop handle gets the descriptor to wake the poll, which has no time limit of its own. If
    // attaching fails the wait is skipped and the run goes straight on to quitting.
    if (stop.attach(wake)) {
      pollfd p{wake, POLLIN, 0};
      (void)sarn::rt::retryEintr([&] { return ::poll(&p, 1, -1); });
      // Must come before the close: otherwise the handle would still hold a descriptor number that
      // the system may hand out again.
      stop.detach();
    }
    ::close(wake);
    // Two separate events mark being told to stop and really returning. With ignoreQuit set, a
    // test can look at the time between them, when the bridge has been stopped but its thread has
    // not ended.
    events_.add("bridge-quit");
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ignoreQuit_; });
    lock.unlock();
    events_.add("bridge-returned");
    return 0;
  }
  // The counters, then moved on by the step: a test sees a source that moves between two reads.
  Counters stats() override {
    // With txBytes at 10 and a step of 5, successive reads give 10, 15 and 20. The default step of
    // zero leaves the counters still.
    std::lock_guard lock(mutex_);
    const Counters now = counters_;
    counters_.txBytes += step_.txBytes;
    counters_.rxBytes += step_.rxBytes;
    return now;
  }
  void setCounters(Counters counters, Counters step = {}) {
    std::lock_guard lock(mutex_);
    counters_ = counters;
    step_ = step;
  }
  // Setting it to false also wakes a run that is already waiting at its end, so it serves as the
  // release.
  void ignoreQuit(bool ignore) {
    std::lock_guard lock(mutex_);
    ignoreQuit_ = ignore;
    changed_.notify_all();
  }
  std::vector<std::string> configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
  }
  // Waits until the bridge has been entered `n` times.
  bool waitRuns(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The list of descriptors gets one entry per run and does not shrink, so its size is the
    // number of runs since the fixture was made.
    return changed_.wait_for(lock, limit, [&] { return fds_.size() >= n; });
  }
  std::vector<int> fds() const {
    std::lock_guard lock(mutex_);
    return fds_;
  }

 private:
  Events& events_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ignoreQuit_ = false;
  Counters counters_, step_;
  std::vector<std::string> configs_;
  std::vector<int> fds_;
};

// The kit's engines (over the recording C fakes), each start optionally held until released.
class GatedEngines final : public KitTunnelEngines {
 public:
  explicit GatedEngines(Events& events) : events_(events) {}
  std::string startCore(std::uint16_t port) override {
    // Recorded before the gate, so a test can wait for "core-start" and know that the start has
    // been reached while it is still held.
    events_.add("core-start");
    waitGate(coreGate_);
    return KitTunnelEngines::startCore(port);
  }
  void stopCore() override {
    events_.add("core-stop");
    // The kit's stop comes first and the gate opens afterwards, so a held start continues only
    // once the stop is through. It then still calls the kit's start. The gate stays open until it
    // is held again.
    KitTunnelEngines::stopCore();
    openGate(coreGate_);
  }
  std::string startWgtcp(std::string_view profile, std::uint16_t port) override {
    events_.add("wgtcp-start");
    waitGate(wgtcpGate_);
    return KitTunnelEngines::startWgtcp(profile, port);
  }
  void stopWgtcp() override {
    events_.add("wgtcp-stop");
    KitTunnelEngines::stopWgtcp();
    openGate(wgtcpGate_);
  }
  // Has to be called before the start it is meant to hold; a start already past the gate is not
  // affected.
  void holdCore() { closeGate(coreGate_); }
  void holdWgtcp() { closeGate(wgtcpGate_); }
  void releaseCore() { openGate(coreGate_); }

 private:
  void waitGate(bool& gate) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !gate; });
  }
  void openGate(bool& gate) {
    std::lock_guard lock(mutex_);
    gate = false;
    // Both gates share one condition variable, so all waiters are woken and each looks at its own
    // gate again.
    changed_.notify_all();
  }
  void closeGate(bool& gate) {
    std::lock_guard lock(mutex_);
    gate = true;
  }
  Events& events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool coreGate_ = false;
  bool wgtcpGate_ = false;
};

// Records the calls the lifecycle makes at its fixed points, with the queue each ran on.
class RecordingHooks final : public ProviderHooks {
 public:
  explicit RecordingHooks(Events& events) : events_(events) {}
  // The hooks are passed in when the provider is created, so the pointer can be set only
  // afterwards. It is not owned, and a call recorded before this carries no queue suffix.
  void attach(SarnSocketPacketTunnelProvider* provider) { provider_ = provider; }
  void resetGuardianSession() override { events_.add(std::string("resetGuardianSession") + on()); }
  void loadGuardianState() override { events_.add("loadGuardianState"); }
  void startPeriodicWork() override { events_.add("startPeriodicWork"); }
  void cancelTimers() override { events_.add("cancelTimers"); }
  void heartbeat() override { events_.add(std::string("heartbeat") + on()); }
  void finishGuardian() override { events_.add(std::string("finishGuardian") + on()); }

 private:
  std::string on() const {
    if (!provider_) return "";
    if (provider_->guardianQueue().isCurrent()) return "@tunnel.guardian";
    if (provider_->statsQueue().isCurrent()) return "@tunnel.stats";
    return "@elsewhere";
  }
  Events& events_;
  SarnSocketPacketTunnelProvider* provider_ = nullptr;
};

inline std::string slurp(const std::filesystem::path& p) {
  // A file that can't be opened gives an empty text, not an error.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 14th of December 2026, 19:36:51 UTC.
inline std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797277011));
}

class ProviderFixture {
 public:
  ProviderFixture() {
    // The C fakes keep their state outside the fixture, so replies and calls of an earlier test
    // would otherwise carry over.
    fakecore::reset();
    fakewgtcp::reset();
    fakecore::state().replies["ss_start"] = "ok:http:10.200.1.2:80";
    fakewgtcp::state().replies["wgtcp_start"] = "ok";
    host->setInterface(3, "eth-not-tun");
    host->setInterface(7, "utun3");
    // Started in the body, when the members the queue may touch have been built.
    mainThread_ = std::thread([this] { main_.run(); });
  }
  ~ProviderFixture() {
    // The order matters. A bridge still ignoring its quit must be let go first, or its thread
    // would not end. Then the engine and bridge threads finish. Dropping the work guard lets the
    // main queue's run() return once it is empty, and only then can its thread be joined.
    fakeBridge.ignoreQuit(false);
    threads.waitIdle(10s);
    wrapper.stopAndJoin(10s);
    work_.reset();
    mainThread_.join();
    pool_.join();
  }

  std::shared_ptr<kit::BrandRuntime> makeBrand() {
    platform::testing::MemoryBundleInfo bundle({{"BrandID", "orvalis"},
                                                {"BrandDisplayName", "Orvalis"},
                                                {"BrandAppGroup", "group.test.orvalis"},
                                                {"BrandTunnelBundleID", "com.orvalis.tunnel.sysext"},
                                                {"BrandKeychainGroup", "k"}});
    return std::make_shared<kit::BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(bundle), directory);
  }

  ProviderEnvironment environment() {
    // The engines, the bridge and the threads go in as plain pointers to members of this fixture,
    // so the provider must not be used after the fixture is gone.
    ProviderEnvironment env;
    env.brand = brand;
    env.host = host;
    env.engines = &engines;
    env.bridge = &wrapper;
    env.threads = &threads;
    env.mainQueue = main_.get_executor();
    env.queuePool = pool_.get_executor();
    env.systemLog = [this](std::string_view line) { systemLog.add(std::string(line)); };
    env.clock = fixedNow;
    env.hooks = hooks;
    // Kept short, so that a test whose bridge ignores its quit does not wait long for the stop to
    // give up.
    env.bridgeStopLimit = 100ms;
    // Reads the member when called, so a test can still change the profile after making the
    // provider.
    env.wgtcpProfile = [this] { return wgtcpProfile; };
    return env;
  }

  std::shared_ptr<SarnSocketPacketTunnelProvider> makeProvider() {
    auto provider = SarnSocketPacketTunnelProvider::create(environment());
    hooks->attach(provider.get());
    return provider;
  }

  // Starts the tunnel from a thread of its own, as the platform does, and waits for the one
  // completion; none when it did not come in time.
  struct StartResult {
    bool completed = false;
    std::optional<platform::VpnError> error;
  };
  StartResult start(const std::shared_ptr<SarnSocketPacketTunnelProvider>& provider,
                    std::chrono::milliseconds limit = 10s) {
    // Shared with the callback, because a completion may still arrive after this method has given
    // up waiting.
    auto done = std::make_shared<std::promise<std::optional<platform::VpnError>>>();
    auto result = done->get_future();
    std::thread([provider, done, this] {
      provider->startTunnel(std::nullopt, [done, this](std::optional<platform::VpnError> error) {
        // Just the first completion may set the promise, as a second set_value would throw. Later
        // ones are still counted, so a test can see a double completion.
        if (++completions == 1) done->set_value(std::move(error));
      });
    }).join();
    if (result.wait_for(limit) != std::future_status::ready) return {};
    return {true, result.get()};
  }

  void stop(const std::shared_ptr<SarnSocketPacketTunnelProvider>& provider,
            platform::StopReason reason = platform::StopReason::userInitiated) {
    // Lives on this stack and is captured by reference, which holds because the method waits
    // without a limit until the completion has come.
    std::promise<void> done;
    std::thread([&] { provider->stopTunnel(reason, [&] { done.set_value(); }); }).join();
    done.get_future().get();
  }

  // Waits until the main queue has run everything posted to it so far.
  void drainMain() {
    std::promise<void> done;
    // One thread runs this queue in order, so once this task runs the earlier ones are done.
    // Calling it from the main queue would wait for itself forever.
    asio::post(main_, [&] { done.set_value(); });
    done.get_future().wait();
  }

  kit::SharedDefaults& store() { return *brand->defaults(); }
  std::filesystem::path logFile() const { return dir_.path() / "extension.log"; }
  // The messages of extension.log, without their time stamps.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(logFile()));
    for (std::string line; std::getline(in, line);) {
      const auto close = line.find("] ");
      // Cuts at the first "] " only, so a message that contains the same characters keeps them. A
      // line without a stamp is returned whole.
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }
  bool logged(const std::string& message) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // Declared before the engines, the bridge and the hooks, which keep references to it, so it is
  // built before them and destroyed after them.
  Events events;
  Events systemLog;
  platform::testing::TempDir dir_{"sarn-provider"};
  // Must stay between `dir_`, whose path it takes, and `brand`, whose initialiser reads it:
  // members are built in the order of their declaration.
  std::shared_ptr<platform::testing::FixedSharedDirectory> directory =
      std::make_shared<platform::testing::FixedSharedDirectory>(dir_.path());
  std::shared_ptr<kit::BrandRuntime> brand = makeBrand();
  std::shared_ptr<platform::testing::RecordingTunnelHost> host = std::make_shared<platform::testing::RecordingTunnelHost>();
  GatedEngines engines{events};
  FakeBridge fakeBridge{events};
  Tun2SocksWrapper wrapper{fakeBridge, [this](std::string_view line) { systemLog.add(std::string(line)); }};
  EngineThreads threads;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>(events);
  std::atomic<int> completions{0};
  // What the daemon's profile file holds (read by the provider's start).
  std::optional<std::string> wgtcpProfile;

 private:
  asio::io_context main_;
  // Keeps run() from returning while the queue is empty. It takes the context's executor and so
  // has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{main_.get_executor()};
  asio::thread_pool pool_{2};
  std::thread mainThread_;
};

}  // namespace sarn::tunnel::testing
