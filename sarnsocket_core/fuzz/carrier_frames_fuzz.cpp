// Carrier frames from an untrusted peer: the frame reader and the Noise stream over it must end with
// an error or the end of the input, never crash or read out of bounds.
#include "sarnsocket/noise.hpp"

#include "support/memory_stream.hpp"

#include <cstddef>
#include <cstdint>

namespace {

asio::awaitable<void> read_all_frames(ss::ByteStream& s) {
  for (;;) {
    auto frame = co_await ss::noise::read_frame(s);
    if (frame.size() > ss::noise::kMaxFrame) __builtin_trap();
  }
}

asio::awaitable<void> read_all_plaintext(ss::noise::NoiseStream& s) {
  std::uint8_t buf[4096];
  for (;;) {
    if (co_await s.read_some(buf) == 0) co_return;
  }
}

ss::noise::NoiseSession fixed_session() {
  // A fixed handshake so that a fuzzer-found input that decrypts stays reproducible.
  ss::noise::Key s{}, ie{}, re{};
  for (int i = 0; i < 32; ++i) {
    s[i] = static_cast<std::uint8_t>(i + 1);
    ie[i] = static_cast<std::uint8_t>(i + 33);
    re[i] = static_cast<std::uint8_t>(i + 65);
  }
  const auto server = ss::noise::KeyPair::from_private(s);
  ss::noise::NkInitiator i(server.public_key, ss::noise::KeyPair::from_private(ie));
  ss::noise::NkResponder r(server, ss::noise::KeyPair::from_private(re));
  r.read_message1(i.write_message1({}));
  i.read_message2(r.write_message2({}));
  return r.into_session();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> input(data, data + size);
  const std::size_t chunk = size ? (data[0] % 7) + 1 : 1;
  {
    ss::testing::MemoryStream s(input, chunk);
    try {
      ss::testing::run_sync(read_all_frames(s));
    } catch (const ss::IoError&) {
    }
  }
  {
    ss::noise::NoiseStream s(std::make_unique<ss::testing::MemoryStream>(input, chunk), fixed_session());
    try {
      ss::testing::run_sync(read_all_plaintext(s));
    } catch (const ss::IoError&) {
    }
  }
  return 0;
}
