// Noise transport cost next to the raw cipher, and the cost of opening a carrier.
//
//   NoiseEncrypt/N, NoiseDecrypt/N  N bytes through the carrier's session, cut into messages of at
//                                   most 65519 bytes as the carrier sends them (no allocation)
//   NoiseEncryptAlloc/N             the same through the allocating encrypt() of the session
//   RawChaChaPolyEncrypt/N, ...Decrypt/N
//                                   OpenSSL's ChaCha20-Poly1305 on the same N bytes, key set once,
//                                   one nonce per message (the ceiling); the 65519 row shows what an
//                                   odd length costs OpenSSL when handed over in one piece
//   NoiseRoundTrip/N, RawChaChaPolyRoundTrip/N
//                                   encrypt then decrypt each message
//   CarrierOpen                     dial + upgrade + NK handshake + hello against the exit simulator
//   TcpConnect                      a bare loopback TCP connect (the floor under CarrierOpen)
// Compare bytes_per_second of each Noise row with the raw row of the same size.
#include "sarnsocket/noise.hpp"
#include "sarnsocket/tunnel.hpp"

#include <exitsim/exitsim.hpp>
#include <runtime/runtime.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <asio/ip/tcp.hpp>

namespace {

using ss::noise::Bytes;

std::pair<ss::noise::NoiseSession, ss::noise::NoiseSession> sessions() {
  const auto server = ss::noise::KeyPair::generate();
  ss::noise::NkInitiator i(server.public_key);
  ss::noise::NkResponder r(server);
  r.read_message1(i.write_message1({}));
  i.read_message2(r.write_message2({}));
  return {i.into_session(), r.into_session()};
}

// Encrypts `n` bytes as the carrier does: messages of at most 65519 bytes.
std::size_t seal_all(ss::noise::NoiseSession& s, const Bytes& plain, Bytes& out) {
  std::size_t at = 0, w = 0;
  while (at < plain.size()) {
    const std::size_t n = std::min(plain.size() - at, ss::noise::kMaxPlaintext);
    w += s.encrypt_into({plain.data() + at, n}, {out.data() + w, out.size() - w});
    at += n;
  }
  return w;
}

std::vector<std::size_t> message_sizes(std::size_t n) {
  std::vector<std::size_t> v;
  while (n > 0) {
    const std::size_t m = std::min(n, ss::noise::kMaxPlaintext);
    v.push_back(m + ss::noise::kTagLen);
    n -= m;
  }
  return v;
}

void NoiseEncrypt(benchmark::State& state) {
  auto [tx, rx] = sessions();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  Bytes out(plain.size() + 16 * 4);
  for (auto _ : state) benchmark::DoNotOptimize(seal_all(tx, plain, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void NoiseEncryptAlloc(benchmark::State& state) {
  auto [tx, rx] = sessions();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    for (std::size_t at = 0; at < plain.size(); at += ss::noise::kMaxPlaintext) {
      const std::size_t n = std::min(plain.size() - at, ss::noise::kMaxPlaintext);
      auto c = tx.encrypt({plain.data() + at, n});
      benchmark::DoNotOptimize(c.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void NoiseDecrypt(benchmark::State& state) {
  auto [tx, rx] = sessions();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain(size, 0x42);
  const auto sizes = message_sizes(size);
  constexpr std::size_t kBatch = 16;  // the raw row cycles through as many buffers
  std::vector<Bytes> batch(kBatch, Bytes(size + 16 * sizes.size()));
  auto refill = [&, &tx = tx] {  // clang 14 cannot capture a binding
    for (auto& b : batch) seal_all(tx, plain, b);
  };
  refill();
  Bytes out(size);
  std::size_t k = 0;
  for (auto _ : state) {
    if (k == kBatch) {
      state.PauseTiming();
      refill();
      k = 0;
      state.ResumeTiming();
    }
    std::size_t at = 0, w = 0;
    for (auto m : sizes) {
      w += rx.decrypt_into({batch[k].data() + at, m}, {out.data() + w, out.size() - w});
      at += m;
    }
    benchmark::DoNotOptimize(w);
    ++k;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct RawAead {
  RawAead() {
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  std::size_t seal(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, out, &len, p, static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, out + len, &fin);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + len + fin);
    return static_cast<std::size_t>(len + fin) + 16;
  }
  bool open(const std::uint8_t* c, std::size_t n, std::uint8_t* out) {
    int len = 0, fin = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, out, &len, c, static_cast<int>(n - 16));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(c + n - 16));
    return EVP_DecryptFinal_ex(dec, out + len, &fin) == 1;
  }
  EVP_CIPHER_CTX* enc;
  EVP_CIPHER_CTX* dec;
  std::uint8_t key[32] = {1, 2, 3};
  std::uint8_t iv[12] = {};
};

void RawChaChaPolyEncrypt(benchmark::State& state) {
  RawAead aead;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain(size, 0x42);
  Bytes out(size + 16);
  for (auto _ : state) benchmark::DoNotOptimize(aead.seal(plain.data(), size, out.data()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void RawChaChaPolyDecrypt(benchmark::State& state) {
  RawAead aead;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain(size, 0x42);
  std::vector<Bytes> sealed(16, Bytes(size + 16));
  for (auto& b : sealed) aead.seal(plain.data(), size, b.data());
  Bytes out(size);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& b = sealed[k++ % sealed.size()];
    if (!aead.open(b.data(), b.size(), out.data())) state.SkipWithError("tag mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

asio::awaitable<int> open_and_close(ss::config::Endpoint ep, ss::noise::Key key) {
  auto opening = ss::tunnel::open_carrier("Europe/Berlin", "bench", std::move(ep), key, false);
  auto carrier = co_await std::move(opening);
  carrier.io->close();
  co_return 0;
}

// Encrypt then decrypt every message: the carrier's whole per-byte crypto (one side each).
void NoiseRoundTrip(benchmark::State& state) {
  auto [tx, rx] = sessions();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain(size, 0x42);
  Bytes sealed(ss::noise::kMaxFrame), out(ss::noise::kMaxPlaintext);
  for (auto _ : state) {
    for (std::size_t at = 0; at < size; at += ss::noise::kMaxPlaintext) {
      const std::size_t n = std::min(size - at, ss::noise::kMaxPlaintext);
      const auto c = tx.encrypt_into({plain.data() + at, n}, sealed);
      benchmark::DoNotOptimize(rx.decrypt_into({sealed.data(), c}, out));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void RawChaChaPolyRoundTrip(benchmark::State& state) {
  RawAead aead;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plain(size, 0x42);
  Bytes sealed(size + 16), out(size);
  for (auto _ : state) {
    const auto c = aead.seal(plain.data(), size, sealed.data());
    if (!aead.open(sealed.data(), c, out.data())) state.SkipWithError("tag mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void CarrierOpen(benchmark::State& state) {
  sarn::rt::Runtime rt(1);
  sarn::exitsim::ExitSim sim;
  const auto ep = sim.endpoint();
  for (auto _ : state) rt.block_on(open_and_close(ep, sim.public_key()));
}

asio::awaitable<int> tcp_connect(asio::ip::tcp::endpoint to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return 0;
}

void TcpConnect(benchmark::State& state) {
  sarn::rt::Runtime rt(1);
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    // Accepts and drops, so the backlog never fills.
    while (!stop) {
      std::error_code ec;
      asio::ip::tcp::socket s(rt.executor());
      acceptor.accept(s, ec);
    }
  });
  const auto to = acceptor.local_endpoint();
  for (auto _ : state) rt.block_on(tcp_connect(to));
  stop = true;
  rt.block_on(tcp_connect(to));
  drain.join();
}

}  // namespace

BENCHMARK(NoiseEncrypt)->Arg(16384)->Arg(65536);
BENCHMARK(RawChaChaPolyEncrypt)->Arg(16384)->Arg(65536)->Arg(65519);
BENCHMARK(NoiseEncryptAlloc)->Arg(16384)->Arg(65536);
BENCHMARK(NoiseDecrypt)->Arg(16384)->Arg(65536);
BENCHMARK(RawChaChaPolyDecrypt)->Arg(16384)->Arg(65536);
BENCHMARK(NoiseRoundTrip)->Arg(16384)->Arg(65536);
BENCHMARK(RawChaChaPolyRoundTrip)->Arg(16384)->Arg(65536);
BENCHMARK(CarrierOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(TcpConnect)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
