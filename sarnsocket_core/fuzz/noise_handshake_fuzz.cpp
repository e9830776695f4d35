// Handshake messages from an untrusted peer: message 1 at the responder and message 2 at the
// initiator. Any input is refused with NoiseError unless it is a real handshake message.
#include "sarnsocket/noise.hpp"

#include <cstddef>
#include <cstdint>

namespace {

const ss::noise::KeyPair& server_key() {
  static const ss::noise::KeyPair kp = [] {
    ss::noise::Key k{};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(7 * i + 3);
    return ss::noise::KeyPair::from_private(k);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);
  try {
    ss::noise::NkResponder r(server_key());
    r.read_message1(msg);
    // Only a message made with the server's key gets here; the handshake must then complete.
    auto m2 = r.write_message2({});
    if (m2.size() != 48) __builtin_trap();
  } catch (const ss::noise::NoiseError&) {
  }
  try {
    ss::noise::NkInitiator i(server_key().public_key);
    i.write_message1({});
    i.read_message2(msg);
    i.into_session();
  } catch (const ss::noise::NoiseError&) {
  }
  try {
    // The exit simulator's lenient mode takes any message 1 of the right length.
    ss::noise::NkResponder r(server_key());
    r.read_message1(msg, false);
    r.write_message2(msg.size() <= 1000 ? msg : msg.first(1000));
  } catch (const ss::noise::NoiseError&) {
  }
  return 0;
}
