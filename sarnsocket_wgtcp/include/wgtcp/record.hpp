// Records: how WireGuard messages are delimited on the TCP carrier.
//   0: u32 BE length L of the whole record; 4: reserved 0; 5: flag 0/1 (1: 4 extension bytes follow
//   the 8-byte header); 6: u16 BE check word over L and the flag; then one WireGuard message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wgtcp {

struct RecordError {
  enum class Kind { TooShort, TooLong };
  Kind kind;
  std::size_t length;  // TooShort: the message length; TooLong: the record length it would need
  std::string to_string() const;
};

namespace record {

inline constexpr std::size_t kMinMessage = 32;
inline constexpr std::size_t kHeader = 8;
inline constexpr std::size_t kExtendedHeader = 12;
inline constexpr std::size_t WG_MAX_PACKET_SIZE = 65543;

std::uint16_t check_word(std::uint32_t length, std::uint8_t flag);
// Appends one record to `out`; on error `out` is left as it was.
std::optional<RecordError> encode(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);

}  // namespace record

// Cuts a received byte stream back into WireGuard messages, skipping bytes that cannot start a
// valid record header (each such skip counts one resynchronisation).
class RecordParser {
 public:
  RecordParser() = default;
  void push(std::span<const std::uint8_t> bytes);
  // The next complete message, or nothing. One message per call.
  std::optional<std::vector<std::uint8_t>> next_message();
  std::uint64_t resyncs() const { return resyncs_; }
  std::size_t buffered() const { return size_; }

 private:
  std::uint8_t at(std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  bool valid_header_at(std::size_t i, std::uint32_t& length, std::size_t& header) const;
  void consume(std::size_t n);
  void grow(std::size_t need);

  std::vector<std::uint8_t> buf_;  // circular, power-of-two capacity
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t resyncs_ = 0;
};

}  // namespace wgtcp
