/*
 * Frames messages for a byte stream and recovers them on the other side. The encoder puts a
 * big-endian total length, a flag and a check word before each message. The parser collects pushed
 * bytes in a ring buffer and hands out one message per call, so a caller pushes and then asks
 * until nothing comes back. Both sides share the check word, which also lets the parser find the
 * next plausible header after damaged input.
 */
#include "wgtcp/record.hpp"

#include <algorithm>
#include <cstring>

namespace wgtcp {

std::string RecordError::to_string() const {
  if (kind == Kind::TooShort) {
    return "payload " + std::to_string(length) + " shorter than WireGuard minimum message length";
  }
  return "record length " + std::to_string(length) + " exceeds WG_MAX_PACKET_SIZE";
}

namespace record {

// Folds the length to 16 bits, mixes the flag into the high byte, rotates left by 5 and applies a
// fixed mask. Length 100 with flag 0 gives 0x0064, then 0x0C80, then 0xA925; with flag 1 the
// result is 0x8925.
std::uint16_t check_word(std::uint32_t length, std::uint8_t flag) {
  std::uint16_t x = std::uint16_t((length ^ (length >> 16)) & 0xFFFF);
  std::uint16_t y = std::uint16_t(x ^ (std::uint16_t(flag) << 8));
  std::uint16_t rot = std::uint16_t((y << 5) | (y >> 11));
  return std::uint16_t(rot ^ 0xA5A5);
}

// Appends to out, so several records can be gathered in one buffer; on error out is left
// untouched. TooShort reports the message size, while TooLong reports the size with the header,
// which is also what the length field holds.
std::optional<RecordError> encode(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out) {
  if (message.size() < kMinMessage) return RecordError{RecordError::Kind::TooShort, message.size()};
  std::size_t total = message.size() + kHeader;
  if (total > WG_MAX_PACKET_SIZE) return RecordError{RecordError::Kind::TooLong, total};
  auto length = static_cast<std::uint32_t>(total);
  std::uint16_t check = check_word(length, 0);
  std::size_t at = out.size();
  out.resize(at + total);
  std::uint8_t* p = out.data() + at;
  p[0] = std::uint8_t(length >> 24);
  p[1] = std::uint8_t(length >> 16);
  p[2] = std::uint8_t(length >> 8);
  p[3] = std::uint8_t(length);
  p[4] = 0;
  p[5] = 0;
  p[6] = std::uint8_t(check >> 8);
  p[7] = std::uint8_t(check);
  std::memcpy(p + kHeader, message.data(), message.size());
  return std::nullopt;
}

}  // namespace record

// The capacity starts at 4096 and doubles, so it stays a power of two, as the index masks
// elsewhere require. Needing 5000 bytes gives 8192. The stored bytes are copied in logical order
// to the front, which is why head_ returns to 0.
void RecordParser::grow(std::size_t need) {
  std::size_t cap = buf_.empty() ? 4096 : buf_.size();
  while (cap < need) cap *= 2;
  if (cap == buf_.size()) return;
  std::vector<std::uint8_t> next(cap);
  for (std::size_t i = 0; i < size_; ++i) next[i] = at(i);
  buf_.swap(next);
  head_ = 0;
}

void RecordParser::push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  grow(size_ + bytes.size());
  std::size_t mask = buf_.size() - 1;
  std::size_t tail = (head_ + size_) & mask;
  // The copy may wrap. With capacity 4096 and tail 4050, pushing 100 bytes puts 46 at the end and
  // 54 at the start.
  std::size_t first = std::min(bytes.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

// n must not exceed size_, or the unsigned subtraction wraps.
void RecordParser::consume(std::size_t n) {
  head_ = (head_ + n) & (buf_.size() - 1);
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

// The header is examined in place; only a complete record's message is copied out, so a record
// arriving a byte at a time costs no repeated copying.
bool RecordParser::valid_header_at(std::size_t i, std::uint32_t& length, std::size_t& header) const {
  // The caller keeps i at or below size_, so this cannot underflow. The outputs are written only
  // when every test passes.
  if (size_ - i < record::kHeader) return false;
  if (at(i + 4) != 0) return false;
  std::uint8_t flag = at(i + 5);
  if (flag > 1) return false;
  std::uint32_t l = std::uint32_t(at(i)) << 24 | std::uint32_t(at(i + 1)) << 16 | std::uint32_t(at(i + 2)) << 8 | at(i + 3);
  std::uint16_t check = std::uint16_t(at(i + 6) << 8 | at(i + 7));
  if (check != record::check_word(l, flag)) return false;
  if (l > record::WG_MAX_PACKET_SIZE) return false;
  std::size_t hdr = flag == 1 ? record::kExtendedHeader : record::kHeader;
  if (l < hdr + record::kMinMessage) return false;
  length = l;
  header = hdr;
  return true;
}

std::optional<std::vector<std::uint8_t>> RecordParser::next_message() {
  for (;;) {
    if (size_ < record::kHeader) return std::nullopt;
    std::uint32_t length = 0;
    std::size_t header = 0;
    if (valid_header_at(0, length, header)) {
      // The header is good but the record is incomplete, so nothing is consumed and a later call
      // checks it again.
      if (size_ < length) return std::nullopt;
      std::vector<std::uint8_t> msg(length - header);
      std::size_t mask = buf_.size() - 1;
      std::size_t start = (head_ + header) & mask;
      std::size_t first = std::min(msg.size(), buf_.size() - start);
      std::memcpy(msg.data(), buf_.data() + start, first);
      std::memcpy(msg.data() + first, buf_.data(), msg.size() - first);
      consume(length);
      return msg;
    }
    std::size_t found = 0;
    for (std::size_t i = 1; i + record::kHeader <= size_; ++i) {
      if (valid_header_at(i, length, header)) {
        found = i;
        break;
      }
    }
    ++resyncs_;
    if (found == 0) {
      // No header starts in the buffered bytes, but the last kHeader - 1 of them could begin one
      // that is still arriving, so they are kept.
      consume(size_ - (record::kHeader - 1));
      return std::nullopt;
    }
    consume(found);
  }
}

}  // namespace wgtcp
