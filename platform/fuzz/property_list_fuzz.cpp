// Arbitrary bytes as a property list: parsing never crashes, and what parses writes and reads back.
#include <platform/property_list.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::platform::plist;
  Limits limits;
  limits.maxInputBytes = 1u << 20;
  limits.maxValues = 1u << 16;
  limits.maxPayloadBytes = 4u << 20;
  ParseResult r = parse(std::span(data, size), limits);
  if (!r.value) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  if (auto bin = toBinary(*r.value)) {
    ParseResult again = parse(*bin);
    if (!again.value) std::abort();
  }
  return 0;
}
