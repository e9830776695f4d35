// The rules reader and the host normaliser over arbitrary bytes: the reader never throws and
// a normalised host has no dot at either end, and one that may be stored holds no control
// character and fits a host name.
#include <sarnvpn/guardian/guardian_rules.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rules = sarn::app::parseUserRules(text);
  if (text.size() < 2 && !(rules.allow.empty() && rules.deny.empty())) std::abort();
  const std::string host = sarn::app::normalizeRuleHost(text);
  if (host.starts_with('.') || host.ends_with('.')) std::abort();
  if (sarn::app::isStorableRuleHost(host)) {
    if (host.empty() || host.size() > sarn::app::kMaxRuleHostBytes) std::abort();
    for (const char c : host)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
