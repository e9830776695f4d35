// The account service's sign-in replies: the first byte picks a status from the ones the messages
// name (and others), the rest is the body. Decoded, turned into the user's message, and recorded
// as a verification by a store that keeps nothing.
#include <sarnvpn/account/live_account_store.hpp>
#include <sarnvpn/web/cashier_api.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sarn::kit::Localizer texts("/nonexistent", {"en"});
  static constexpr long kStatuses[] = {0, 200, 201, 204, 400, 401, 403, 404, 429, 500, 503, 302};
  if (size == 0) return 0;
  sarn::platform::HttpResult result;
  result.response.emplace();
  result.response->status = kStatuses[data[0] % std::size(kStatuses)];
  result.response->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto reply = sarn::app::CashierApi::decode(result);
  if (!reply.object.is_object()) __builtin_trap();
  const std::string message = sarn::app::CashierApi::signInErrorMessage(reply.status, reply.object, texts, "Brand");
  if (message.empty()) __builtin_trap();
  (void)sarn::app::CashierApi::detail(reply.object);
  if (sarn::app::CashierApi::verifyAccepted(reply)) {
    sarn::app::LiveAccountStore store({.brandID = "fuzz"});
    store.apply(reply.object, "sent@example.com");
    if (!store.account()) __builtin_trap();
  }
  return 0;
}
