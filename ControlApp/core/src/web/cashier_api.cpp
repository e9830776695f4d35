/*
 * Builds the JSON requests for e-mail sign-in, account deletion and status, and reads their
 * replies. The sign-in and deletion calls go through postRequest(), perform() and decode(), and
 * end in a Reply with a status and an object. A request that could not be built or got no response
 * takes the same path and yields a default Reply, so callers have one result to examine.
 * verifyAccepted() and signInErrorMessage() then interpret it.
 */
#include <sarnvpn/web/cashier_api.hpp>

#include <SarnVPNKit/localizer.hpp>

namespace sarn::app {

platform::HttpLimits CashierApi::defaultLimits() {
  platform::HttpLimits l;
  l.connect = kTimeout;
  l.idle = kTimeout;
  // Leaves no limit on the whole exchange; only connecting and idle waiting are timed.
  l.total.reset();
  l.maxBodyBytes = kMaxReplyBytes;
  return l;
}

std::optional<platform::HttpRequest> CashierApi::postRequest(std::string_view path, const nlohmann::json& body) const {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = settings_.base + std::string(path);
  // Checked after joining, so a base or path that does not form an absolute address gives no
  // request.
  if (!platform::isAbsoluteHttpURL(request.url)) return std::nullopt;
  request.headers = {{"Content-Type", "application/json"}, {"X-App-Key", settings_.appKey}};
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not UTF-8: no request rather than one without its body
  }
  request.limits = settings_.limits;
  return request;
}

CashierApi::Reply CashierApi::perform(const std::optional<platform::HttpRequest>& request) const {
  if (!request || !http_) return {};
  return decode(http_->perform(*request));
}

CashierApi::Reply CashierApi::decode(const platform::HttpResult& result) {
  Reply reply;
  if (!result.response) return reply;
  reply.status = result.response->status;
  auto doc = nlohmann::json::parse(result.response->body, nullptr, false);
  // A body that is not a JSON object is dropped but the status is kept, so an HTML error page
  // still reports its code.
  if (doc.is_object()) reply.object = std::move(doc);
  return reply;
}

CashierApi::Reply CashierApi::startEmailSignIn(std::string_view email, std::string_view cid) const {
  return perform(postRequest(kStartPath, {{"email", email}, {"cid", cid}}));
}

CashierApi::Reply CashierApi::verifyEmailCode(std::string_view email, std::string_view code, std::string_view cid) const {
  return perform(postRequest(kVerifyPath, {{"email", email}, {"code", code}, {"cid", cid}}));
}

CashierApi::Reply CashierApi::deleteAccount(const std::optional<std::string>& code, std::string_view cid) const {
  nlohmann::json body{{"cid", cid}, {"confirm", true}};
  // An empty code counts as none, and the key is then left out of the body altogether.
  if (code && !code->empty()) body["code"] = *code;
  return perform(postRequest(kDeletePath, body));
}

// Only builds the request; sending it is up to the caller. The cid goes through withQuery()
// instead of being joined to the address by hand.
std::optional<platform::HttpRequest> CashierApi::statusRequest(std::string_view cid) const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = platform::withQuery(settings_.base + std::string(kStatusPath), {{"cid", std::string(cid)}});
  if (!platform::isAbsoluteHttpURL(request.url)) return std::nullopt;
  request.headers = {{"X-App-Key", settings_.appKey}};
  request.limits = settings_.limits;
  return request;
}

std::optional<std::string> CashierApi::detail(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("detail");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Within the 2xx range only an explicit boolean false refuses: {} and {"ok": true} are accepted,
// {"ok": false} is not.
bool CashierApi::verifyAccepted(const Reply& reply) {
  if (reply.status < 200 || reply.status > 299) return false;
  const auto ok = reply.object.find("ok");
  return ok == reply.object.end() || !ok->is_boolean() || ok->get<bool>();
}

// Status 0 stands for no response at all. Otherwise status and "detail" must both match, and the
// detail is compared letter for letter, so a server text that changes falls through to the general
// message. The English sentence is both lookup key and fallback.
std::string CashierApi::signInErrorMessage(long status, const nlohmann::json& reply, const kit::Localizer& texts,
                                           std::string_view displayName) {
  auto text = [&texts](std::string_view english) { return texts.localized(english, english); };
  if (status == 0) {
    constexpr std::string_view unreachable = "Couldn't reach %@. Check your connection and try again.";
    return texts.localized(unreachable, unreachable, {displayName});
  }
  if (status == 429) return text("Too many codes sent. Try again in a few minutes.");
  const auto why = detail(reply);
  if (status == 401 && why == "wrong code") return text("That code isn't right. Check the email and try again.");
  if (status == 401 && why == "code expired or not requested") return text("This code has expired. Send a new one.");
  if (status == 400 && why == "invalid email") return text("That email address doesn't look right.");
  if (status == 400 && why == "code must be 6 digits") return text("Enter all six digits of the code.");
  return text("Something went wrong. Try again.");
}

}  // namespace sarn::app
