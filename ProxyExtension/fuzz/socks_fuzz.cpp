// What a SOCKS5 server may send the proxy: the method reply and CONNECT or ASSOCIATE reply in any
// pieces, and UDP datagrams with their headers.
#include <ProxyExtension/socks_exchange.hpp>
#include <packet_bridge/socks5_wire.hpp>

#include <cstddef>
#include <cstdint>

using namespace sarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, the rest is the server's stream.
  const size_t piece = data[0] % 7 + 1;
  proxy::Socks5ClientExchange ex(bridge::socks5::kCmdConnect, "fuzz.test", 443);
  size_t at = 1, taken = 0;
  while (ex.want() > 0 && at < size) {
    const size_t want = ex.want();
    if (want > 262) __builtin_trap();
    const size_t n = std::min({piece, want, size - at});
    ex.feed({data + at, n});
    at += n;
    taken += n;
  }
  if (taken > 2 + 4 + 1 + 255 + 2) __builtin_trap();
  if (ex.state() == proxy::Socks5ClientExchange::State::done && ex.bound().host.size() > 255 * 3) __builtin_trap();

  bridge::socks5::Target from;
  size_t off = 0;
  if (bridge::socks5::parse_udp_datagram({data + 1, size - 1}, from, off)) {
    if (off > size - 1) __builtin_trap();
    (void)bridge::socks5::host_text(from);
  }
  return 0;
}
