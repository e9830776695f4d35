// The sign-in hand-off's reply: decoded as the account service's reply object, its "url" judged by
// the web-link rule.
#include <sarnvpn/web/cashier_api.hpp>
#include <sarnvpn/web/web_link_router.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sarn::app::WebLinkRouter router(std::vector<std::string>{"host-a", "host-b"});
  sarn::platform::HttpResult result;
  result.response.emplace();
  result.response->status = 200;
  result.response->body.assign(reinterpret_cast<const char*>(data), size);
  const auto reply = sarn::app::CashierApi::decode(result);
  if (!reply.object.is_object()) __builtin_trap();
  if (const auto url = reply.object.find("url"); url != reply.object.end() && url->is_string())
    (void)router.isAllowed(url->get<std::string>());
  return 0;
}
