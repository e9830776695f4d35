/*
 * Asks the server for a web link and opens it, or opens the site's login page if no usable link
 * comes back. handOff() runs the request on the worker and posts the outcome to finishHandOff(),
 * and busy_ lets one hand-off run at a time.
 */
#include <sarnvpn/web/hand_off_controller.hpp>

#include <runtime/log.hpp>

namespace sarn::app {
namespace {
constexpr const char* kLog = "sarnvpn::weblink";
}

// hop_ is built from deps_.main, so deps_ has to be declared before hop_ in the class.
HandOffController::HandOffController(Dependencies deps) : deps_(std::move(deps)), hop_(deps_.main) {}

void HandOffController::handOff() {
  const auto site = deps_.router ? deps_.router->siteHost() : std::nullopt;
  if (!site || busy_) return;
  busy_ = true;
  changed_.notify();
  deps_.worker([post = hop_.poster(), cashier = deps_.cashier, clientID = deps_.clientID, site = *site, this] {
    const std::string cid = clientID ? clientID() : std::string();
    const CashierApi::Reply reply =
        cashier ? cashier->perform(cashier->postRequest(kPath, nlohmann::json{{"cid", cid}})) : CashierApi::Reply{};
    post([this, reply, site] { finishHandOff(reply.status, reply.object, site); });
  });
}

void HandOffController::finishHandOff(long status, const nlohmann::json& reply, const std::string& siteHost) {
  busy_ = false;
  changed_.notify();
  const std::string fallback = "https://" + siteHost + "/login";
  if (status >= 200 && status <= 299 && reply.is_object()) {
    const auto url = reply.find("url");
    // The link comes from the server, so it is opened only if the router allows its host; any
    // other goes to the fallback.
    if (url != reply.end() && url->is_string() && deps_.router && deps_.router->isAllowed(url->get<std::string>())) {
      if (deps_.opener) deps_.opener->open(url->get<std::string>());
      return;
    }
  }
  SARN_LOG_INFO(kLog, "[weblink] hand-off unavailable ({}); opening the sign-in page", status);
  if (platform::isAbsoluteHttpURL(fallback) && deps_.opener) deps_.opener->open(fallback);
}

}  // namespace sarn::app
