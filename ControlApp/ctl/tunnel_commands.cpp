#include "tunnel_commands.hpp"

#include <sarnvpn/shell/byte_count_formatter.hpp>
#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/shell/loop_main_queue.hpp>
#include <sarnvpn/connection/tunnel_stack.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <signal.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <thread>

namespace sarn::app::ctl {
namespace {

using namespace std::chrono_literals;
using Kind = VpnState::Kind;

// How long a command waits for the tunnel beyond the controller's own 30-second connect time-out.
constexpr auto kWaitLimit = 45s;
// How long "status" waits for a connected tunnel's first statistics sample.
constexpr auto kSampleWait = 3s;

const char* stateName(const VpnState& s) {
  switch (s.kind) {
    case Kind::error: return "error";
    case Kind::disconnected: return "disconnected";
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
    case Kind::disconnecting: return "disconnecting";
  }
  return "?";
}

std::string isoTime(platform::Date d) {
  const auto t = static_cast<std::time_t>(d.unixSeconds());
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string describe(const TunnelFields& f) {
  const auto bytes = [](std::uint64_t n) { return ByteCountFormatter::string(n, ByteCountFormatter::CountStyle::binary); };
  std::string out = std::string("state: ") + stateName(f.state) + "\n";
  out += "connected since: " + (f.connectedSince ? isoTime(*f.connectedSince) : std::string("-")) + "\n";
  out += "download: " + (f.downRate.empty() ? std::string("-") : f.downRate) + "\n";
  out += "upload: " + (f.upRate.empty() ? std::string("-") : f.upRate) + "\n";
  out += "received: " + bytes(f.sessionRx) + "\n";
  out += "sent: " + bytes(f.sessionTx) + "\n";
  if (f.lastError) out += "last error: " + *f.lastError + "\n";
  return out;
}

int usage() {
  std::cerr << "usage: sarnvpn-ctl status [--watch] | connect | disconnect | region <id>\n";
  return 2;
}

// The controller on a loop of this thread; SIGINT and SIGTERM end the loop.
class Session {
 public:
  Session() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread exists, so that every thread leaves them to the waiter below.
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signals_ = std::thread([this, stop] {
      int sig = 0;
      if (::sigwait(&stop, &sig) != 0 || closing_) return;
      interrupted_ = true;
      queue.stop();
    });
    controller = TunnelStack::make(queue, {.brand = brand});
    sub_ = controller->changed().connect([this] {
      if (onChange_ && !status_) onChange_();  // nothing more once an end is decided
    });
  }
  ~Session() {
    sub_.reset();
    controller.reset();  // its run time, which posts to the queue, goes first
    closing_ = true;
    ::pthread_kill(signals_.native_handle(), SIGTERM);
    signals_.join();
  }

  // Runs the loop until done() or an interruption, at most `limit` (none: no limit).
  int run(std::optional<std::chrono::steady_clock::duration> limit) {
    if (limit) queue.postAfter(*limit, [this] { finish(timedOut()); });
    queue.run();
    return interrupted_ && !status_ ? 0 : status_.value_or(0);
  }
  void onChange(std::function<void()> f) { onChange_ = std::move(f); }
  // Ends with `status`, printing the fields once the task running now is over: the controller
  // changes a state and its date one after the other.
  void finish(int status, bool print = false) {
    if (status_) return;
    status_ = status;
    queue.post([this, print] {
      if (print) printOnce();
      queue.stop();
    });
  }
  int timedOut() {
    if (status_) return *status_;
    std::cout << describe(controller->fields());
    std::cerr << "sarnvpn-ctl: the tunnel did not get there in time\n";
    return 1;
  }
  void print() {
    auto text = describe(controller->fields());
    if (text == last_) return;
    last_ = text;
    std::cout << text << std::flush;
  }
  void printOnce() {
    std::cout << describe(controller->fields()) << std::flush;
  }

  std::shared_ptr<kit::BrandRuntime> brand = kit::BrandRuntime::shared();
  LoopMainQueue queue;
  std::unique_ptr<MacTunnelController> controller;

 private:
  std::thread signals_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closing_{false};
  std::optional<int> status_;
  std::function<void()> onChange_;
  Signal::Subscription sub_;
  std::string last_;
};

int status(bool watch) {
  Session s;
  s.controller->observe();
  s.controller->whenAdopted([&] {
    if (watch) {
      s.print();
      return s.onChange([&] { s.print(); });
    }
    // A connected tunnel's rates come with the first statistics sample, a second in.
    const auto sampled = [&] { return !s.controller->state().is(Kind::connected) || !s.controller->fields().upRate.empty(); };
    if (sampled()) return s.finish(0, true);
    s.onChange([&s, sampled] {
      if (sampled()) s.finish(0, true);
    });
    s.queue.postAfter(kSampleWait, [&] { s.finish(0, true); });
  });
  return s.run(watch ? std::nullopt : std::optional<std::chrono::steady_clock::duration>(kWaitLimit));
}

// After `act` (false: nothing to wait for), waits until the state reaches `goal` (exit 0) or the
// attempt fails (exit 1): an error, or a connect that fell back to disconnected. `react` sees each
// new state on the way.
int drive(Session& s, const std::function<bool()>& act, Kind goal,
          const std::function<void(const VpnState&)>& react = {}) {
  bool left = false;           // the state was somewhere else than the goal since `act`
  bool sawConnecting = false;  // a connect was on its way
  Kind last = Kind::disconnected;
  s.controller->whenAdopted([&] {
    if (!act()) return s.finish(0, true);
    const auto& now = s.controller->state();
    left = !now.is(goal);
    sawConnecting = now.is(Kind::connecting);
    last = now.kind;
    s.onChange([&] {
      const VpnState st = s.controller->state();
      const bool changed = st.kind != last;
      last = st.kind;
      if (st.is(Kind::error)) return s.finish(1, true);
      if (st.is(goal)) {
        if (!left) return;
        return s.finish(0, true);
      }
      left = true;
      if (st.is(Kind::connecting)) {
        sawConnecting = true;
      } else if (goal == Kind::connected && st.is(Kind::disconnected) && sawConnecting) {
        return s.finish(1, true);
      }
      if (changed && react) react(st);
    });
  });
  return s.run(kWaitLimit);
}

int connect() {
  Session s;
  s.controller->start();
  return drive(s, [&] {
    const auto& st = s.controller->state();
    if (st.is(Kind::connected)) return false;
    // Already on its way (a start-up connect): wait for it.
    if (!st.is(Kind::connecting)) s.controller->toggle();
    return true;
  }, Kind::connected);
}

int disconnect() {
  Session s;
  s.controller->start();
  const auto stop = [&] {
    const auto& st = s.controller->state();
    if (!st.is(Kind::connecting) && !st.is(Kind::connected)) return false;
    s.controller->toggle();
    return true;
  };
  // A start-up connect still on its way may bring the tunnel up after the stop: stop it again.
  return drive(s, stop, Kind::disconnected, [&](const VpnState& st) {
    if (st.is(Kind::connected)) s.controller->toggle();
  });
}

int region(const std::string& id) {
  if (id != "auto") {
    auto brand = kit::BrandRuntime::shared();
    ConfigPolicy policy([brand] { return brand->defaults(); }, ConfigPolicy::installedFallbackFile());
    const auto regions = policy.serverRegionList();
    bool known = regions.empty();  // without a configuration nothing can be checked
    for (const auto& [rid, name] : regions) known = known || rid == id;
    if (!known) {
      std::cerr << "sarnvpn-ctl: unknown region " << id << "; the regions are: auto";
      for (const auto& [rid, name] : regions) std::cerr << ", " << rid;
      std::cerr << "\n";
      return 2;
    }
  }
  Session s;
  s.controller->start();
  return drive(s, [&] {
    const bool reconnects = s.controller->state().is(Kind::connected);
    s.controller->selectRegion(id);
    std::cout << "region: " << id << (reconnects ? " (reconnecting)" : " (used at the next connect)") << "\n";
    return reconnects;
  }, Kind::connected);
}

}  // namespace

bool isTunnelCommand(const std::vector<std::string>& args) {
  return !args.empty() &&
         (args[0] == "status" || args[0] == "connect" || args[0] == "disconnect" || args[0] == "region");
}

int runTunnelCommand(const std::vector<std::string>& args) {
  if (args == std::vector<std::string>{"status"}) return status(false);
  if (args == std::vector<std::string>{"status", "--watch"}) return status(true);
  if (args == std::vector<std::string>{"connect"}) return connect();
  if (args == std::vector<std::string>{"disconnect"}) return disconnect();
  if (args.size() == 2 && args[0] == "region" && !args[1].empty()) return region(args[1]);
  return usage();
}

}  // namespace sarn::app::ctl
