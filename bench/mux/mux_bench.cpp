// Throughput of one stream: bare loopback TCP (the ceiling), Yamux over loopback TCP, and Yamux over
// a Noise carrier on loopback TCP. Each iteration moves 32 MiB from one side to the other in 64 KiB
// writes; compare bytes_per_second between the rows of one run.
#include "sarnsocket/mux.hpp"
#include "sarnsocket/yamux.hpp"

#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using asio::ip::tcp;
// Must stay a multiple of kChunk, because send_all sends whole chunks: 32 MiB in 64 KiB writes is
// exactly 512 of them. Otherwise it would send more than recv_all expects.
constexpr std::size_t kTotal = 32 << 20;
constexpr std::size_t kChunk = 64 << 10;

std::pair<tcp::socket, tcp::socket> tcp_pair(sarn::rt::Runtime& rt) {
  // Port 0 lets the system choose a free port. The connect can finish before accept is called
  // because the kernel completes the handshake for a listening socket, so one thread can do both
  // in turn.
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(rt.executor());
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  // Turns off Nagle's algorithm on both ends, so small frames are not held back to be joined with
  // later data.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

asio::awaitable<void> send_all(ss::ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) co_await s.write_all(buf);
}

asio::awaitable<void> recv_all(ss::ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (got < kTotal) {
    // A read may return less than the buffer holds, so the bytes are added up. Zero is taken as
    // the end of the stream, and the check after the loop turns an early end into an error.
    const auto n = co_await s.read_some(buf);
    if (n == 0) break;
    got += n;
  }
  if (got != kTotal) throw std::runtime_error("short transfer");
}

void transfer(sarn::rt::Runtime& rt, ss::ByteStream& from, ss::ByteStream& to) {
  // Both directions of work run at once: with nobody reading, the sender would stall once the
  // buffers were full. Waiting on both futures keeps the streams alive for the coroutines and
  // passes on their exceptions.
  auto r = asio::co_spawn(rt.executor(), recv_all(to), asio::use_future);
  auto w = asio::co_spawn(rt.executor(), send_all(from), asio::use_future);
  w.get();
  r.get();
}

void BM_BareTcp(benchmark::State& state) {
  sarn::rt::Runtime rt(2, 1);
  auto [a, b] = tcp_pair(rt);
  auto sa = ss::make_tcp_stream(std::move(a));
  auto sb = ss::make_tcp_stream(std::move(b));
  for (auto _ : state) transfer(rt, *sa, *sb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Members are destroyed in reverse order, so the streams go before the sessions they belong to.
struct YamuxPair {
  std::unique_ptr<ss::yamux::Session> client, server;
  std::unique_ptr<ss::ByteStream> up, down;
};

YamuxPair yamux_pair(sarn::rt::Runtime& rt, std::unique_ptr<ss::ByteStream> a, std::unique_ptr<ss::ByteStream> b) {
  YamuxPair p;
  p.client = std::make_unique<ss::yamux::Session>(rt.executor(), std::move(a), ss::mux::carrier_yamux_config());
  ss::yamux::Config sc;
  sc.client = false;
  p.server = std::make_unique<ss::yamux::Session>(rt.executor(), std::move(b), sc);
  p.up = rt.block_on(p.client->open());
  // The peer learns of the stream with its first frame.
  const std::vector<std::uint8_t> one{1};
  rt.block_on(p.up->write_all(one));
  p.down = rt.block_on(p.server->accept());
  std::vector<std::uint8_t> got(1);
  // Takes the opening byte off the stream; left there, it would be counted by the first transfer.
  rt.block_on(ss::read_exact(*p.down, got));
  return p;
}

void BM_YamuxTcp(benchmark::State& state) {
  sarn::rt::Runtime rt(2, 1);
  auto [a, b] = tcp_pair(rt);
  auto p = yamux_pair(rt, ss::make_tcp_stream(std::move(a)), ss::make_tcp_stream(std::move(b)));
  for (auto _ : state) transfer(rt, *p.up, *p.down);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_YamuxNoiseTcp(benchmark::State& state) {
  sarn::rt::Runtime rt(2, 1);
  auto [a, b] = tcp_pair(rt);
  const auto server = ss::noise::KeyPair::generate();
  ss::noise::NkInitiator init(server.public_key);
  ss::noise::NkResponder resp(server);
  // The handshake runs in memory, and its order is fixed: each side reads the other's message
  // before it goes on. The initiator needs the server's public key from the start.
  const auto m1 = init.write_message1({});
  resp.read_message1(m1);
  const auto m2 = resp.write_message2({});
  init.read_message2(m2);
  auto p = yamux_pair(rt, ss::mux::noise_bytestream(ss::make_tcp_stream(std::move(a)), init.into_session()),
                      ss::mux::noise_bytestream(ss::make_tcp_stream(std::move(b)), resp.into_session()));
  for (auto _ : state) transfer(rt, *p.up, *p.down);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// The copying happens on the runtime's threads while this one waits, so the rows are measured in
// real time and not in this thread's processor time.
BENCHMARK(BM_BareTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_YamuxTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_YamuxNoiseTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
