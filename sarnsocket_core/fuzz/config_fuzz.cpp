// The configuration document reader and plan builder on arbitrary text: any outcome but a crash, and
// a plan that keeps its promises (never empty, deterministic).
#include "sarnsocket/config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> regions[] = {std::nullopt, std::string("DE"), std::string("us")};
  const auto& region = regions[size % 3];
  const auto a = ss::config::build_endpoints(text, region, "fuzz-client", size % 2 ? "Europe/Berlin" : "");
  if (a.ok()) {
    if (a.plan->endpoints.empty()) std::abort();
    const auto b = ss::config::build_endpoints(text, region, "fuzz-client", size % 2 ? "Europe/Berlin" : "");
    if (!b.ok() || b.plan->endpoints != a.plan->endpoints) std::abort();
    for (const auto& e : a.plan->endpoints) (void)e.label();
  } else if (a.error.empty()) {
    std::abort();
  }
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  const auto s = ss::config::blocklist_settings(doc);
  if (s.refresh_secs < 900 || s.max_bytes < 4096 || s.max_bytes > 8388608) std::abort();
  std::vector<std::string> names;
  ss::config::push_url_host(names, text);
  return 0;
}
