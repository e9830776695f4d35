// What the app spends on following a connected tunnel: the controller's "get-stats" poll and its
// Guardian poll (one to five, as in production) through the control-socket client to an
// in-process fake daemon, per cycle of process CPU time. The baseline is the same request and
// reply bytes sent on the same beat over a bare Unix socket to an echo thread, same run.
// "cpu_pct_at_1Hz" is a cycle's CPU time as a share of the one second between polls in production.
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/shell/loop_main_queue.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <platform/testing/fake_tunnel_daemon.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/frame.hpp>
#include <runtime/runtime.hpp>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace sarn;
using nlohmann::json;
using platform::Bytes;
namespace tc = platform::tunnel_control;

constexpr auto kBeat = 10ms;  // the poll interval here; production polls once a second

// Sums the CPU time of every thread in the process, so the in-process daemon or echo thread counts
// as well as the client, while time spent asleep adds nothing. 2 s and 500,000 ns give 2,000,500.
double processCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Call it once the loop has ended, when iterations() holds the full count. One second is 1e6
// microseconds, so dividing by 1e4 gives percent: 250 us per cycle is 0.025 %.
void reportCpu(benchmark::State& state, double cpuMicros) {
  const double perCycle = cpuMicros / double(state.iterations());
  state.counters["cpu_us_per_cycle"] = perCycle;
  state.counters["cpu_pct_at_1Hz"] = perCycle / 1e4;
}

// Activation that is done at once: the daemon is already here.
class ReadyActivator final : public app::TunnelActivator {
 public:
  explicit ReadyActivator(app::MainQueue& queue) : queue_(queue) {}
  void submit(app::ActivationDelegate::RequestId id, app::ActivationDelegate& d) override {
    // Posted, not called from here, so submit returns before the delegate hears the result. The
    // task holds `d` by reference, so the delegate has to outlive it.
    queue_.post([id, &d] { d.requestDidFinish(id, app::ActivationDelegate::Result::completed); });
  }

 private:
  app::MainQueue& queue_;
};

// Counts the controller's samples of the counters, for the benchmark's thread to wait on.
struct Samples {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t count = 0;
  bool connected = false;

  // Gives up after 10 s without saying so; a caller that must know compares now() afterwards.
  void waitBeyond(std::uint64_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return count > n; });
  }
  std::uint64_t now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

void BM_ControllerPolling(benchmark::State& state) {
  rt::Runtime runtime(1, 1, "bench-poll");
  platform::testing::FakeTunnelDaemon daemon(runtime.executor());
  daemon.handler().setConnectOnStart(true);
  // Shared with the hook, which holds its own reference, and atomic because the hook runs on the
  // runtime's side.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  daemon.handler().setMessageHook([counter](std::string, Bytes data, bool) -> asio::awaitable<platform::ControlResult<std::optional<Bytes>>> {
    const std::string text(data.begin(), data.end());
    std::string reply = "[]";
    if (text == "get-stats") {
      // The totals grow with every poll (tx 2048, then 4096), because the callback below counts a
      // sample only when sessionTx has moved.
      const auto n = ++*counter;
      reply = "{\"tx\":" + std::to_string(n * 2048) + ",\"rx\":" + std::to_string(n * 4096) + "}";
    } else if (text == "guardian-get") {
      reply = kit::GuardianSnapshot().toJSON().dump();
    }
    co_return std::optional<Bytes>(Bytes(reply.begin(), reply.end()));
  });

  app::LoopMainQueue queue;
  // The controller is built, used and destroyed in tasks on this thread; the benchmark's thread
  // only posts to it and waits on `samples`.
  std::thread loop([&] { queue.run(); });
  auto service = app::DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = daemon.socketPath(), .daemonUid = ::geteuid()}));
  Samples samples;
  std::unique_ptr<app::MacTunnelController> controller;
  app::Signal::Subscription sub;
  std::uint64_t lastTx = 0;
  queue.post([&] {
    app::MacTunnelController::Services s;
    s.queue = &queue;
    s.preferences = service;
    s.session = service;
    s.extension = std::make_shared<app::TunnelExtension>(std::make_shared<ReadyActivator>(queue));
    s.tunnelBundleID = platform::testing::FakeTunnelDaemon::kBundle;
    s.displayName = "SarnVPN";
    // Stats every 10 ms and Guardian every 50 ms keep the five-to-one mix, so a counted cycle
    // carries about a fifth of a Guardian poll.
    s.timing.statsInterval = kBeat;
    s.timing.guardianInterval = 5 * kBeat;
    controller = std::make_unique<app::MacTunnelController>(std::move(s));
    sub = controller->changed().connect([&] {
      const auto& f = controller->fields();
      std::lock_guard lock(samples.mutex);
      samples.connected = f.state.is(app::VpnState::Kind::connected);
      // A change that leaves sessionTx alone, such as one of state only, is no cycle. With lastTx
      // starting at 0, nothing counts before the first traffic arrives.
      if (f.sessionTx != lastTx) {
        lastTx = f.sessionTx;
        ++samples.count;
        samples.cv.notify_all();
      }
    });
    controller->start();
    controller->whenAdopted([&] { controller->toggle(); });
  });
  samples.waitBeyond(2);  // connected and polling
  // The wait may have ended by its timeout, so the count is checked again.
  if (samples.now() <= 2) state.SkipWithError("the controller did not start polling");

  // Read only after polling has settled, which keeps start-up and connecting out of the figure.
  const double cpu0 = processCpuMicros();
  // Each iteration reads the current count and sleeps until it is passed: at 7 it returns on 8 or
  // later.
  for (auto _ : state) samples.waitBeyond(samples.now());
  reportCpu(state, processCpuMicros() - cpu0);

  // The subscription goes before the controller it listens to, both on the loop thread. Waiting
  // for `gone` makes sure that task has run before the queue stops.
  std::promise<void> gone;
  queue.post([&] {
    sub.reset();
    controller.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  queue.stop();
  loop.join();
  service.reset();
}
// The benchmark's thread mostly sleeps, hence wall time; 300 cycles of 10 ms take about 3 s.
BENCHMARK(BM_ControllerPolling)->UseRealTime()->Iterations(300);

// A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead of
// a SIGPIPE that would end the process.
bool writeAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}
// A stream socket may deliver a frame in pieces, say 60 bytes and then 40 of 100, so it reads on
// until `n` are in. A closed peer or an error gives false.
bool readExactly(int fd, std::string& buf, std::size_t n) {
  buf.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, buf.data() + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void BM_EchoPollingBaseline(benchmark::State& state) {
  platform::testing::TempDir dir("sarn-bench");
  const auto path = dir / "echo.sock";
  // Both frames are encoded once, before the loop, so the baseline pays for no JSON or base64.
  // Their fixed sizes also tell each side where a frame ends.
  const std::string request = *tc::encodeFrame(
      json{{"id", 1}, {"op", "message"}, {"identifier", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
           {"data", tc::base64Encode(Bytes{'g', 'e', 't', '-', 's', 't', 'a', 't', 's'})}, {"reply", true}}
          .dump());
  const std::string stats = R"({"tx":2048,"rx":4096})";
  const std::string reply =
      *tc::encodeFrame(json{{"id", 1}, {"ok", true}, {"data", tc::base64Encode(Bytes(stats.begin(), stats.end()))}}.dump());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the zeroed last byte as terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The socket already listens, so the connect below can succeed from the backlog even before this
  // thread reaches accept.
  std::thread echo([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string buf;
    while (readExactly(c, buf, request.size()) && writeAll(c, reply)) {
    }
    ::close(c);
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::string buf;
  const double cpu0 = processCpuMicros();
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Deadlines advance from the start time, not from the end of the last exchange, so the work
    // does not stretch the beat: 10, 20, 30 ms.
    next += kBeat;
    std::this_thread::sleep_until(next);
    if (!writeAll(fd, request) || !readExactly(fd, buf, reply.size())) state.SkipWithError("echo failed");
  }
  reportCpu(state, processCpuMicros() - cpu0);
  ::close(fd);
  // Closing the client's end makes the echo thread's read return false, which ends its loop;
  // joining before that would wait forever.
  echo.join();
  ::close(listener);
}
BENCHMARK(BM_EchoPollingBaseline)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
