// Reply headers and body as a server may send them, through the reader's line handling and caps.
// Input: header lines separated by "\n"; a first byte picks the caps.
#include "../linux/http_reply_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cap = data[0];
  sarn::platform::http_detail::ReplyReader reader(cap * 4, cap * 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t blank = rest.find("\n\n");
  std::string_view head = rest.substr(0, blank);
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    const std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
    head.remove_prefix(line.size());
    if (!reader.headerLine(line)) return 0;
  }
  if (blank != std::string_view::npos) {
    std::string_view body = rest.substr(blank + 2);
    while (!body.empty()) {
      const std::string_view piece = body.substr(0, 7);
      body.remove_prefix(piece.size());
      if (!reader.bodyPiece(piece)) break;
    }
  }
  for (const auto& [name, value] : reader.headers())
    if (name.empty() || name.find(':') != std::string::npos) __builtin_trap();
  if (reader.body().size() > cap * 4) __builtin_trap();
  return 0;
}
