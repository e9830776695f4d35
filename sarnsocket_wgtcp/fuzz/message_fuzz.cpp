// One WireGuard message type per target (WG_FUZZ_TYPE 1..4). Each input is a mask over a valid
// message of that type, so the fuzzer works near real messages; the first byte chooses whether the
// receiver index and MAC1 are repaired, so mutations reach the cryptographic checks behind them.
#include "wgtcp/crypto.hpp"
#include "wgtcp/tunnel.hpp"

#include <cstring>
#include <memory>
#include <vector>

#ifndef WG_FUZZ_TYPE
#define WG_FUZZ_TYPE 1
#endif

using namespace wgtcp;

namespace {

Key fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(seed * 31 + i);
  return Key{std::span<const std::uint8_t, 32>(b)};
}

struct World {
  Key a_priv = fixed_key(1), b_priv = fixed_key(2);
  Key a_pub = wg::public_key(a_priv), b_pub = wg::public_key(b_priv);
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<std::uint8_t> abuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT), bbuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT);
  std::vector<std::uint8_t> tmpl;

  World() {
    a = std::make_unique<wg::Tunnel>(a_priv, b_pub, std::nullopt, std::uint16_t(25), 0, nullptr);
    // Limit 0: the responder is always loaded, so the cookie path is fuzzed too when MAC2 is wrong.
    auto limiter = std::make_shared<wg::RateLimiter>(b_pub, WG_FUZZ_TYPE == 1 ? 1000000 : 0);
    b = std::make_unique<wg::Tunnel>(b_priv, a_pub, std::nullopt, std::nullopt, 3, limiter);
    auto init = a->format_handshake_initiation(abuf, true);
    std::vector<std::uint8_t> init_msg(init.data.begin(), init.data.end());
    if (WG_FUZZ_TYPE == 1) {
      tmpl = init_msg;
      return;
    }
    auto r = b->decapsulate(init_msg, bbuf);  // a cookie reply (loaded)
    std::vector<std::uint8_t> reply(r.data.begin(), r.data.end());
    if (WG_FUZZ_TYPE == 3) {
      tmpl = reply;
      return;
    }
    a->decapsulate(reply, abuf);  // take the cookie
    auto init2 = a->format_handshake_initiation(abuf, true);
    auto resp = b->decapsulate(std::vector<std::uint8_t>(init2.data.begin(), init2.data.end()), bbuf);
    std::vector<std::uint8_t> resp_msg(resp.data.begin(), resp.data.end());
    if (WG_FUZZ_TYPE == 2) {
      tmpl = resp_msg;
      return;
    }
    auto ka = a->decapsulate(resp_msg, abuf);
    b->decapsulate(std::vector<std::uint8_t>(ka.data.begin(), ka.data.end()), bbuf);
    std::vector<std::uint8_t> pkt(60, 0);
    pkt[0] = 0x45;
    pkt[3] = 60;
    auto d = a->encapsulate(pkt, abuf);
    tmpl.assign(d.data.begin(), d.data.end());
  }
};

void fix_mac1(std::vector<std::uint8_t>& m, const Key& receiver_pub) {
  std::size_t at = m.size() == 148 ? 116 : m.size() == 92 ? 60 : 0;
  if (at == 0) return;
  static const char label[] = "mac1----";
  auto key = crypto::hash({crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label), 8), receiver_pub.span()});
  auto mac = crypto::mac(key, std::span(m).first(at));
  std::memcpy(m.data() + at, mac.data(), 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (w.tmpl.empty() || w.tmpl[0] != WG_FUZZ_TYPE) __builtin_trap();  // the template must be real
  std::vector<std::uint8_t> m = w.tmpl;
  std::uint8_t opts = size > 0 ? data[0] : 0;
  if (size > 1) {
    if (opts & 0x80) m.resize(std::size_t(data[1]) * 3);  // also other lengths
    for (std::size_t i = 2; i < size && !m.empty(); ++i) m[(i - 2) % m.size()] ^= data[i];
  }
  if ((opts & 1) && m.size() >= 12) {
    // Keep the original type and receiver index so the message reaches the tunnel's checks.
    std::memcpy(m.data(), w.tmpl.data(), std::min<std::size_t>(4, w.tmpl.size()));
    std::size_t idx = WG_FUZZ_TYPE == 2 ? 8 : 4;
    if (WG_FUZZ_TYPE != 1) std::memcpy(m.data() + idx, w.tmpl.data() + idx, 4);
  }
  if (opts & 2) fix_mac1(m, WG_FUZZ_TYPE == 1 ? w.b_pub : w.a_pub);
  // Initiations go to the responder; everything else to the initiator.
  if (WG_FUZZ_TYPE == 1) {
    auto r = w.b->decapsulate(m, w.bbuf);
    if (r.data.size() > w.bbuf.size()) __builtin_trap();
  } else {
    auto r = w.a->decapsulate(m, w.abuf);
    if (r.data.size() > w.abuf.size()) __builtin_trap();
    w.a->update_timers(w.abuf);
  }
  return 0;
}
