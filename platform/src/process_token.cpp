/*
 * Packs a process's user ids, executable inode and device, pid and start time into a fixed block
 * of bytes, and unpacks them again. The constructor and `fields` must use the same offsets and
 * widths. Values are copied in the machine's own byte order.
 */
#include <platform/process_inspector.hpp>

#include <cstring>

namespace sarn::platform {

ProcessToken::ProcessToken(const Fields& f) {
  auto put = [this](std::size_t offset, const auto& value) { std::memcpy(bytes_.data() + offset, &value, sizeof value); };
  // The ids are cast to fixed widths because `put` copies as many bytes as its argument's type
  // has.
  put(0, static_cast<std::uint32_t>(f.uid));
  put(4, static_cast<std::uint32_t>(f.euid));
  put(8, f.exeInode);
  put(16, f.exeDevice);
  put(kPidOffset, static_cast<std::int32_t>(f.pid));
  put(24, f.startTime);
}

ProcessToken::Fields ProcessToken::fields() const {
  auto get = [this]<typename T>(std::size_t offset, T& value) { std::memcpy(&value, bytes_.data() + offset, sizeof value); };
  std::uint32_t uid = 0, euid = 0;
  std::int32_t pid = 0;
  Fields f;
  get(0, uid);
  get(4, euid);
  get(8, f.exeInode);
  get(16, f.exeDevice);
  get(kPidOffset, pid);
  get(24, f.startTime);
  f.uid = uid;
  f.euid = euid;
  f.pid = pid;
  return f;
}

// Bytes beyond kSize are ignored; fewer are refused.
std::optional<ProcessToken> ProcessToken::fromBytes(std::span<const std::byte> bytes) {
  if (bytes.size() < kSize) return std::nullopt;
  ProcessToken token;
  std::memcpy(token.bytes_.data(), bytes.data(), kSize);
  return token;
}

// Reads the pid without building a token. A short buffer gives 0.
std::int32_t ProcessToken::pidOf(std::span<const std::byte> token) {
  if (token.size() < kSize) return 0;
  std::int32_t pid = 0;
  std::memcpy(&pid, token.data() + kPidOffset, sizeof pid);
  return pid;
}

}  // namespace sarn::platform
