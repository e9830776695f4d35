// One TCP connection through the user-space stack to the kernel (through a TUN device in a private
// namespace), and the same transfer between two kernel sockets over loopback in that namespace.
// Needs root; reports bytes per second, compare the rows of one run.
#include "netns_harness.hpp"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace wgtcp;
using namespace wgtcp::testing;
using namespace std::chrono_literals;

namespace {

// Each iteration moves 64 MiB (67,108,864 bytes) over one fresh TCP connection, in the direction
// the benchmark argument picks. Both benchmarks take the namespace from tun(), listen in it once,
// and start kernel_server as a thread per iteration. They differ in the client: one drives a
// NetStack by hand in a loop, the other uses a blocking kernel socket. The server thread accepts a
// single connection, so each iteration connects once and joins the thread before the next begins.
constexpr std::size_t kTransfer = 64u << 20;

std::unique_ptr<NetnsTun> g_tun;
std::string g_why;

// Creates the namespace on first use and returns the same one afterwards. Once g_why holds a
// reason, later calls do not try again and return null, and the callers report g_why as the error.
NetnsTun* tun() {
  if (!g_tun && g_why.empty()) g_tun = NetnsTun::create(false, g_why);
  return g_tun.get();
}

// Kernel server: reads until EOF (upload) or writes kTransfer bytes then closes (download).
std::thread kernel_server(int lfd, bool upload, std::atomic<std::size_t>& got) {
  // got is captured by reference, so the caller has to join this thread before its counter goes
  // out of scope.
  return std::thread([lfd, upload, &got] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    std::vector<std::uint8_t> buf(256 * 1024, 0x5A);
    if (upload) {
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Zero means the client finished sending and a negative value is an error. Either ends the
        // count where it stands.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    } else {
      std::size_t sent = 0;
      while (sent < kTransfer) {
        // The min caps the last piece so that the total cannot pass kTransfer. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), kTransfer - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
}

void BM_StackToKernel(benchmark::State& state) {
  const bool upload = state.range(0) == 0;
  auto* t = tun();
  if (!t) {
    state.SkipWithError(g_why.c_str());
    return;
  }
  std::uint16_t port = 0;
  const int lfd = t->listen_tcp(port);
  std::vector<std::uint8_t> buf(256 * 1024, 0xA5);
  for (auto _ : state) {
    // A new stack per iteration keeps connection state from one transfer out of the next.
    auto r = NetStack::create(t->stack_address(), 24, t->kernel_address(), 1380, std::chrono::steady_clock::now());
    if (auto* err = std::get_if<std::string>(&r)) {
      state.SkipWithError(err->c_str());
      break;
    }
    auto& st = *std::get<0>(r);
    std::atomic<std::size_t> got{0};
    auto server = kernel_server(lfd, upload, got);
    auto h = std::get<SocketHandle>(st.connect({t->kernel_address(), port}));
    std::size_t moved = 0;
    bool closed = false;
    for (;;) {
      // Nothing runs the stack in the background, so each turn of this loop has to exchange
      // packets and poll before it uses the socket.
      t->exchange(st, 1ms);
      st.poll(std::chrono::steady_clock::now());
      auto& s = st.socket_mut(h);
      if (upload) {
        while (moved < kTransfer && s.can_send()) {
          auto n = std::get<std::size_t>(s.send_slice({buf.data(), std::min(buf.size(), kTransfer - moved)}));
          if (n == 0) break;
          moved += n;
        }
        if (moved == kTransfer && !closed) {
          // Marks the end of the stream, which the server's read loop waits for. The flag keeps
          // later turns from closing again.
          s.close();
          closed = true;
        }
        // Waits for the server's count, because moved reaches kTransfer while bytes may still sit
        // in the stack's send buffer.
        if (got.load() == kTransfer) break;
      } else {
        for (;;) {
          auto rr = s.recv_slice(buf);
          // An error or a zero length only ends the draining for this turn. The outer loop comes
          // back until kTransfer bytes have arrived.
          if (std::holds_alternative<SocketError>(rr)) break;
          auto n = std::get<std::size_t>(rr);
          if (n == 0) break;
          moved += n;
        }
        if (moved == kTransfer) break;
      }
      st.poll(std::chrono::steady_clock::now());
    }
    server.join();
    st.remove(h);
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_KernelToKernel(benchmark::State& state) {
  const bool upload = state.range(0) == 0;
  auto* t = tun();
  if (!t) {
    state.SkipWithError(g_why.c_str());
    return;
  }
  std::uint16_t port = 0;
  const int lfd = t->listen_tcp(port);
  std::vector<std::uint8_t> buf(256 * 1024, 0xA5);
  for (auto _ : state) {
    std::atomic<std::size_t> got{0};
    auto server = kernel_server(lfd, upload, got);
    // A socket belongs to the network namespace it is created in, so the client is made there to
    // reach the listener.
    const int fd = t->socket_in_ns(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    auto b = t->kernel_address().to_v4().to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::size_t moved = 0;
    while (moved < kTransfer) {
      const ssize_t n = upload ? ::send(fd, buf.data(), std::min(buf.size(), kTransfer - moved), MSG_NOSIGNAL)
                               : ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      moved += static_cast<std::size_t>(n);
    }
    // Ends the stream so that the server's recv returns 0. Without it the join below would wait
    // forever, as fd is closed only after the join.
    if (upload) ::shutdown(fd, SHUT_WR);
    server.join();
    ::close(fd);
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

}  // namespace

// Argument 0: the client uploads to the kernel server; 1: it downloads.
BENCHMARK(BM_StackToKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Wall time is used because the server does its half of the work on another thread, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_KernelToKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Releases the namespace while main is still running, not during the destruction of globals.
  g_tun.reset();
  return 0;
}
