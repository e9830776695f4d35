// Stream flags sent with a connect and the exit's verdict on it.
#include "ctl_shared.hpp"

#include <fmt/format.h>
#include <runtime/utf8.hpp>

#include <array>
#include <vector>

namespace ss::ctl {

std::string_view normalize_host(std::string_view host, char (&out)[256]) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!host.empty() && is_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_space(host.back())) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return {};
  bool ascii = true;
  for (const char c : host) ascii &= static_cast<unsigned char>(c) < 0x80;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (ascii && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
  }
  return std::string_view(out, host.size());
}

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
  if (auto h = hooks(); h && h->note_event) h->note_event(host, port, verdict.code, verdict.text, refused);
  if (refused) throw IoError(ErrorKind::PermissionDenied, "refused by exit");
}

}  // namespace ss::ctl
