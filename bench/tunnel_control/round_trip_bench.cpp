// The app asks the tunnel for its counters once a second: one "get-stats" message through the
// control socket's client and server. Its baseline is the same request and reply bytes echoed over
// a bare Unix socket by a thread, measured in the same run; both report their 99th percentile.
#include <platform/testing/fake_tunnel_daemon.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/client.hpp>
#include <platform/tunnel_control/frame.hpp>

#include <runtime/runtime.hpp>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace sarn::platform;
namespace tc = sarn::platform::tunnel_control;

const std::string kStatsReply = R"({"tx":123456789,"rx":987654321})";

// Sorts the caller's samples in place, then indexes into them. The rank rounds down: 200 samples
// give index 198 for the 99th percentile and 100 for the median, and a single sample gives index 0
// for both. With no samples there is nothing to index, so no counter is set.
void reportP99(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["p50_us"] = micros[micros.size() / 2];
}

// send() may take only part of the bytes, so the loop resumes at the first unsent one.
// MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the process.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A stream socket keeps no message boundaries, so the caller must know the length in advance. End
// of stream before n bytes counts as failure, which is also how the echo thread learns that the
// client has gone.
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

// A thread answers every request frame with the reply frame, over a socket in a temporary directory.
void BM_UnixEchoBaseline(benchmark::State& state) {
  testing::TempDir dir("sarn-bench");
  const auto path = dir / "echo.sock";
  // The id stays 1 for the whole run, so the frame length is constant and both sides can read by
  // size without parsing a header.
  const std::string request = *tc::encodeFrame(
      json{{"id", 1}, {"op", "message"}, {"identifier", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
           {"data", tc::base64Encode(Bytes{'g', 'e', 't', '-', 's', 't', 'a', 't', 's'})}, {"reply", true}}
          .dump());
  const std::string reply = *tc::encodeFrame(
      json{{"id", 1}, {"ok", true}, {"data", tc::base64Encode(Bytes(kStatsReply.begin(), kStatsReply.end()))}}.dump());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The socket is already listening here, so the connect below can complete from the backlog even
  // if this thread has not reached accept() yet.
  std::thread echo([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string buf;
    while (readExactly(c, buf, request.size()) && writeAll(c, reply)) {
    }
    ::close(c);
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::string buf;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!writeAll(fd, request) || !readExactly(fd, buf, reply.size())) state.SkipWithError("echo failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  // The join has to come after the client's descriptor is closed: the echo thread sits in recv()
  // until it sees end of stream.
  echo.join();
  ::close(listener);
  reportP99(state, micros);
}
// Part of each round trip runs on the other thread, so wall time, not this thread's CPU time, has
// to drive the iteration count.
BENCHMARK(BM_UnixEchoBaseline)->UseRealTime();

void BM_GetStatsRoundTrip(benchmark::State& state) {
  // Declared first and so destroyed last, because the daemon and the client both work on its
  // executor.
  sarn::rt::Runtime runtime(2, 1, "bench-ctl");
  testing::FakeTunnelDaemon daemon(runtime.executor());
  const auto id = runtime
                      .block_on(daemon.handler().savePreferences(
                          {"", testing::FakeTunnelDaemon::kBundle, "s", "d", json::object(), true}))
                      .value()
                      .identifier;
  daemon.handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  // The hook ignores its arguments and returns the same payload that the baseline wraps in its
  // reply.
  daemon.handler().setMessageHook([](std::string, Bytes, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    co_return std::optional<Bytes>(Bytes(kStatsReply.begin(), kStatsReply.end()));
  });
  // The fake daemon lives in this process, so the uid expected of it is the process's own.
  auto client = TunnelControlClient::create(runtime.executor(), {.socketPath = daemon.socketPath(), .daemonUid = ::geteuid()});
  const Bytes ask{'g', 'e', 't', '-', 's', 't', 'a', 't', 's'};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = runtime.block_on(client->message(id, ask));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Checked after the sample is taken, and on two levels: the call can fail, or succeed without
    // carrying a reply.
    if (!r || !r.value()) state.SkipWithError("no reply");
  }
  client->close();
  reportP99(state, micros);
}
BENCHMARK(BM_GetStatsRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
