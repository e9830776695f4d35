// Arbitrary client bytes through every SOCKS5 parser of the front.
#include "sarnsocket/socks5_wire.hpp"

#include <runtime/utf8.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ss::socks5;
  std::span<const std::uint8_t> bytes(data, size);
  (void)parse_greeting(bytes, size % 2 == 0);
  // Only a username from an accepted message reaches origin_tag.
  if (auto up = parse_userpass(bytes); std::holds_alternative<UserPass>(up)) {
    (void)origin_tag(std::get<UserPass>(up).username);
  }
  auto r = parse_connect(bytes);
  if (auto* req = std::get_if<ConnectRequest>(&r)) {
    // A length beyond the input would make a caller skip bytes it never received; trailing bytes
    // are fine, so a shorter length passes.
    if (req->length > size) __builtin_trap();
  }
  (void)connect_truncated(bytes);
  (void)udp_dest(bytes);
  (void)sarn::utf8::lossy(bytes);
  return 0;
}
