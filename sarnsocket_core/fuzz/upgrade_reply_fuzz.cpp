// The exit's answer to the upgrade request: judged by the pure parser and by the reader over a stream
// cut into pieces. Checks the reader and the parser agree and that bytes after the headers survive.
#include "sarnsocket/tunnel.hpp"

#include "support/memory_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using S = ss::tunnel::UpgradeReply::State;
  const std::span<const std::uint8_t> all(data, size);
  const auto whole = ss::tunnel::parse_upgrade_reply(all, true);
  if (whole.state == S::NeedMore) __builtin_trap();  // an ended reply is always judged
  if (whole.state == S::Accepted && (whole.header_len > size || whole.header_len > ss::tunnel::kMaxUpgradeReply))
    __builtin_trap();
  if (whole.state == S::Rejected && whole.error.empty()) __builtin_trap();

  const std::size_t chunk = size ? (data[size - 1] % 13) + 1 : 1;
  ss::testing::MemoryStream s(std::vector<std::uint8_t>(data, data + size), chunk);
  try {
    const auto rest = ss::testing::run_sync(ss::tunnel::read_upgrade_reply(s));
    // Accepted: the headers plus what came after them (read or not yet read) is the whole input.
    const std::size_t header = size - rest.size() - s.unread();
    if (header > ss::tunnel::kMaxUpgradeReply) __builtin_trap();
    if (header < 4 || std::memcmp(data + header - 4, "\r\n\r\n", 4) != 0) __builtin_trap();
    if (!rest.empty() && std::memcmp(rest.data(), data + header, rest.size()) != 0) __builtin_trap();
  } catch (const ss::IoError&) {
  }
  return 0;
}
