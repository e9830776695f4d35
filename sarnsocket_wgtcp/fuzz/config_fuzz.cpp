// The profile reader on arbitrary text: no crash, and a record it accepts validates without one.
#include "wgtcp/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = wgtcp::Config::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.ok()) (void)c->validate_public();
  return 0;
}
