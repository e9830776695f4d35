// Transport encryption and decryption of 1,420-byte packets by the WireGuard tunnel, against raw
// ChaCha20-Poly1305 (OpenSSL EVP, context reused, same sizes) measured in the same run. Prints
// the tunnel/raw throughput ratios at the end.
#include "wgtcp/crypto.hpp"
#include "wgtcp/tunnel.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

using namespace wgtcp;

namespace {

// Goes into both the registrations and the names that the reporter looks up, so the two stay in
// step when the size changes.
constexpr std::size_t kPacket = 1420;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on up to 218. Keys are the
// same in every run.
Key key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(seed + i * 7);
  return Key{std::span<const std::uint8_t, 32>(b)};
}

// Fills in only the IPv4 fields set below: version 4 with a 20-byte header (0x45), and the total
// length in network byte order, 0x05 0x8C for 1420. The rest, checksum included, is filler. n must
// be at least 4 for these writes.
std::vector<std::uint8_t> ip_packet(std::size_t n) {
  std::vector<std::uint8_t> p(n, 0x5A);
  p[0] = 0x45;
  p[2] = std::uint8_t(n >> 8);
  p[3] = std::uint8_t(n);
  return p;
}

struct Pair {
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<std::uint8_t> abuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT), bbuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT);
  // Runs the whole handshake in memory, so the benchmarks start with a session in place: a's
  // initiation goes to b, b's response to a, and a's answer back to b, which lets b confirm the
  // session. Each message is copied into a fresh vector, so a call's input never shares storage
  // with its output buffer.
  Pair() {
    Key ka = key_of(1), kb = key_of(2);
    a = std::make_unique<wg::Tunnel>(ka, wg::public_key(kb), std::nullopt, std::nullopt, 0, nullptr);
    b = std::make_unique<wg::Tunnel>(kb, wg::public_key(ka), std::nullopt, std::nullopt, 1, nullptr);
    auto init = a->format_handshake_initiation(abuf, true);
    auto resp = b->decapsulate(std::vector<std::uint8_t>(init.data.begin(), init.data.end()), bbuf);
    auto ka_msg = a->decapsulate(std::vector<std::uint8_t>(resp.data.begin(), resp.data.end()), abuf);
    b->decapsulate(std::vector<std::uint8_t>(ka_msg.data.begin(), ka_msg.data.end()), bbuf);
  }
};

void BM_RawSeal(benchmark::State& state) {
  std::size_t n = std::size_t(state.range(0));
  auto key = key_of(3);
  crypto::ChaChaPoly c(key.data());
  // The 16 extra bytes hold the Poly1305 tag.
  std::vector<std::uint8_t> in(n, 0x5A), out(n + 16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    c.seal(counter++, in, {}, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes only, without tag or tunnel header, as the tunnel benchmarks do, so the
  // ratios compare equal work.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_RawOpen(benchmark::State& state) {
  std::size_t n = std::size_t(state.range(0));
  auto key = key_of(3);
  crypto::ChaChaPoly c(key.data());
  std::vector<std::uint8_t> in(n, 0x5A), sealed(n + 16), out(n);
  // The counter is the nonce, so open() must be given the same 9 or authentication fails. One
  // sealed message serves every iteration because the bare cipher keeps no replay state.
  c.seal(9, in, {}, sealed.data());
  for (auto _ : state) {
    bool ok = c.open(9, sealed, {}, out.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_TunnelEncapsulate(benchmark::State& state) {
  std::size_t n = std::size_t(state.range(0));
  Pair p;
  auto pkt = ip_packet(n);
  for (auto _ : state) {
    auto r = p.a->encapsulate(pkt, p.abuf);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

// WireGuard rejects a replayed counter, so each iteration needs a message b has not seen. They are
// encrypted 2048 at a time with the clock paused, and consumed in the order a produced them.
void BM_TunnelDecapsulate(benchmark::State& state) {
  std::size_t n = std::size_t(state.range(0));
  Pair p;
  auto pkt = ip_packet(n);
  constexpr std::size_t kBatch = 2048;
  std::vector<std::vector<std::uint8_t>> batch(kBatch);
  // Starting at the end of the batch makes the first iteration fill it.
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& m : batch) {
        auto r = p.a->encapsulate(pkt, p.abuf);
        // Copied out because the next encapsulate() writes to the same abuf; assign() reuses each
        // vector's storage on later refills.
        m.assign(r.data.begin(), r.data.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(batch[next++], p.bbuf);
    // An IPv4 result is expected because ip_packet() sets the version to 4.
    if (r.kind != wg::TunnResult::Kind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

BENCHMARK(BM_RawSeal)->Arg(kPacket);
BENCHMARK(BM_TunnelEncapsulate)->Arg(kPacket);
BENCHMARK(BM_RawOpen)->Arg(kPacket);
BENCHMARK(BM_TunnelDecapsulate)->Arg(kPacket);

// Collects bytes per second of every run and prints the ratios after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The rate exists only for benchmarks that call SetBytesProcessed(); others are skipped. A later
  // run under the same name replaces the earlier figure.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Prints nothing if either side is absent, for example when a filter left it out, or if the
    // raw rate is zero. The goal is only text: no comparison is made and the exit status does not
    // depend on it.
    auto ratio = [&](const std::string& ours, const std::string& raw) {
      auto a = rate_.find(ours), b = rate_.find(raw);
      if (a == rate_.end() || b == rate_.end() || b->second == 0) return;
      std::cout << ours << " / " << raw << " = " << a->second / b->second << " (goal >= 0.7)\n";
    };
    // Must match the name the library builds from the function and its argument, such as
    // BM_RawSeal/1420. A registration option that extends the name, as UseRealTime() does, would
    // make the lookup miss and the ratio vanish.
    std::string s = "/" + std::to_string(kPacket);
    ratio("BM_TunnelEncapsulate" + s, "BM_RawSeal" + s);
    ratio("BM_TunnelDecapsulate" + s, "BM_RawOpen" + s);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
