// The custom list's import path on arbitrary bytes: a reply body cut at a cap (the first two bytes
// pick it), the status-and-UTF-8 check, and the count's parse. What is accepted is the cut body
// itself, and its hosts are distinct, non-empty and within the cap of custom lists.
#include <sarnvpn/guardian/guardian_places.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::app::GuardianCustomListModel;
  using Store = sarn::kit::GuardianProfileStore;
  if (size < 2) return 0;
  const std::size_t cap = (std::size_t{data[0]} << 8 | data[1]) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  sarn::platform::HttpResult result;
  result.response.emplace();
  result.response->status = 200;
  result.response->body = std::string(body.substr(0, cap));
  result.response->truncated = body.size() > cap;
  const auto text = GuardianCustomListModel::importedText(result);
  if (!text) return 0;
  if (*text != result.response->body) std::abort();
  const auto hosts = Store::parseCustom(*text);
  if (hosts.size() > Store::customCap) std::abort();
  std::set<std::string_view> seen;
  for (const auto& h : hosts)
    if (h.empty() || !seen.insert(h).second) std::abort();
  result.response->status = 206;
  if (GuardianCustomListModel::importedText(result)) std::abort();
  return 0;
}
