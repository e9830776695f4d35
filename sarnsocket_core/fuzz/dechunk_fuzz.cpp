// Chunked bodies and whole HTTP responses from arbitrary bytes: never a crash, never more output
// than input.
#include "sarnsocket/blocklist_refresh.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto d = ss::blocklist::dechunk(in);
  if (auto* out = std::get_if<std::vector<std::uint8_t>>(&d); out && out->size() > size) std::abort();
  auto r = ss::blocklist::parse_response(in);
  if (auto* f = std::get_if<ss::blocklist::FetchResult>(&r); f && f->body.size() > size) std::abort();
  return 0;
}
