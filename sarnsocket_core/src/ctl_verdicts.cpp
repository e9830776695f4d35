// Stream flags sent with a connect and the exit's verdict on it.
#include "ctl_shared.hpp"

#include "sarnsocket/text.hpp"

#include <fmt/format.h>
#include <runtime/utf8.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace ss::ctl {

// The view points into the caller's `out`, because the normalized string dies on return; it stays
// valid only as long as that buffer does. A host that does not normalize gives an empty view, and
// no terminator is written.
std::string_view normalize_host(std::string_view host, char (&out)[256]) {
  static_assert(ss::text::MAX_NORMAL_HOST_BYTES < sizeof(out));
  const auto normal = ss::text::normalize_host(host);
  if (!normal) return {};
  std::memcpy(out, normal->data(), normal->size());
  return std::string_view(out, normal->size());
}

// The result is 1 when the hook allows the normalized host, and 0 for a bad host or an absent
// hook.
std::uint8_t stream_flags(std::string_view host) {
  char buf[256];
  const auto norm = normalize_host(host, buf);
  if (norm.empty()) return 0;
  const auto h = hooks();
  if (!h || !h->allow_listed) return 0;
  return h->allow_listed(norm) ? 1 : 0;
}

asio::awaitable<Verdict> read_verdict(ByteStream& stream) {
  std::array<std::uint8_t, 1> first{};
  co_await read_exact(stream, first);
  if (first[0] == Verdict::Accepted) co_return Verdict{};
  if (first[0] != Verdict::Noted && first[0] != Verdict::Refused) {
    throw IoError(ErrorKind::InvalidData, fmt::format("verdict byte 0x{:02x}", first[0]));
  }
  // Code low byte, code high byte, text length: 0x34 0x12 0x05 means code 0x1234 and five bytes of
  // text to follow.
  std::array<std::uint8_t, 3> head{};
  co_await read_exact(stream, head);
  std::vector<std::uint8_t> text(head[2]);
  if (!text.empty()) co_await read_exact(stream, text);
  Verdict v;
  v.kind = static_cast<Verdict::Kind>(first[0]);
  v.code = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  v.text = sarn::utf8::lossy(text);
  co_return v;
}

void apply(std::string_view host, std::uint16_t port, const Verdict& verdict) {
  if (verdict.kind == Verdict::Accepted) return;
  const bool refused = verdict.kind == Verdict::Refused;
  // The hook runs before the throw, so a refusal is reported as well as raised.
  if (auto h = hooks(); h && h->note_event) h->note_event(host, port, verdict.code, verdict.text, refused);
  if (refused) throw IoError(ErrorKind::PermissionDenied, "refused by exit");
}

}  // namespace ss::ctl
