// Geo map documents from arbitrary bytes: install either refuses with a text or keeps a map whose
// lookups stay inside it.
#include "sarnsocket/geo.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = ss::geo::install(std::span<const std::uint8_t>(data, size));
  if (auto* err = std::get_if<std::string>(&r)) {
    if (err->rfind("geo: ", 0) != 0) std::abort();
    return 0;
  }
  auto map = ss::geo::current();
  if (!map || map->bytes.size() != size) std::abort();
  (void)ss::geo::info_json();
  for (const char* host : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "2001:db8::1", "::ffff:10.0.0.1",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    auto cc = ss::geo::lookup(host);
    if (cc && ((*cc)[0] < 'A' || (*cc)[0] > 'Z' || (*cc)[1] < 'A' || (*cc)[1] > 'Z')) std::abort();
  }
  return 0;
}
