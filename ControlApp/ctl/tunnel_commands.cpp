#include "tunnel_commands.hpp"

#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/shell/loop_main_queue.hpp>
#include <sarnvpn/connection/tunnel_stack.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <iterator>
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
  const auto bytes = terminalBytes;
  std::string out = std::string("state: ") + stateName(f.state) + "\n";
  out += "connected since: " + (f.connectedSince ? isoTime(*f.connectedSince) : std::string("-")) + "\n";
  // The app's rate texts are the desktop's ("Zero KB/s"); a terminal gets figures of its own.
  out += "download: " + (f.downRate.empty() ? std::string("-") : bytes(f.downBytesPerSecond) + "/s") + "\n";
  out += "upload: " + (f.upRate.empty() ? std::string("-") : bytes(f.upBytesPerSecond) + "/s") + "\n";
  out += "received: " + bytes(f.sessionRx) + "\n";
  out += "sent: " + bytes(f.sessionTx) + "\n";
  if (f.lastError) out += "last error: " + *f.lastError + "\n";
  return out;
}

// Whether something accepts connections on the daemon's control socket.
bool daemonReachable(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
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
      interrupted_ = sig;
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
    // Interrupted before an end was decided: the shell's convention, 128 + the signal.
    if (interrupted_ && !status_) return 128 + interrupted_;
    return status_.value_or(0);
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
  std::atomic<int> interrupted_{0};  // the signal that ended the loop
  std::atomic<bool> closing_{false};
  std::optional<int> status_;
  std::function<void()> onChange_;
  Signal::Subscription sub_;
  std::string last_;
};

int status(bool watch) {
  if (!watch) {
    const auto socket = TunnelStack::socketPath(*kit::BrandRuntime::shared());
    if (!daemonReachable(socket)) {
      // As `systemctl status` for a stopped unit: said plainly, exit 3.
      std::cout << "state: the tunnel daemon is not reachable (no answer at " << socket.string() << ")\n";
      std::cerr << "sarnvpn-ctl: the tunnel daemon is not running; \"sarnvpn-ctl connect\" starts it\n";
      return 3;
    }
  }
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
    if (regions.empty()) {
      std::cerr << "sarnvpn-ctl: no configuration is loaded yet, so region " << id
                << " cannot be checked; run \"sarnvpn-ctl config fetch\" first, or choose auto\n";
      return 1;
    }
    bool known = false;
    for (const auto& [rid, name] : regions) known = known || rid == id;
    if (!known) {
      std::cerr << "sarnvpn-ctl: region " << id << " is not in the list; the regions are: auto";
      for (const auto& [rid, name] : regions) std::cerr << ", " << rid;
      std::cerr << "\n";
      return 1;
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

std::string terminalBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = double(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

int runTunnelCommand(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "region") {
    if (args.size() < 2 || args[1].empty()) return usageError("region: missing id");
    if (args.size() > 2) return usageError("region: one id only, not \"" + args[2] + "\"");
    return region(args[1]);
  }
  if (command == "status") {
    if (args.size() == 1) return status(false);
    if (args.size() == 2 && args[1] == "--watch") return status(true);
    return usageError("status: unknown option \"" + args[1] + "\"");
  }
  if (args.size() > 1) return usageError(command + ": takes no arguments, not \"" + args[1] + "\"");
  return command == "connect" ? connect() : disconnect();
}

}  // namespace sarn::app::ctl
