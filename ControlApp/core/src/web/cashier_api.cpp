#include <sarnvpn/web/cashier_api.hpp>

namespace sarn::app {

platform::HttpLimits CashierApi::defaultLimits() {
  platform::HttpLimits l;
  l.connect = kTimeout;
  l.idle = kTimeout;
  l.total.reset();
  l.maxBodyBytes = kMaxReplyBytes;
  return l;
}

std::optional<platform::HttpRequest> CashierApi::postRequest(std::string_view path, const nlohmann::json& body) const {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = settings_.base + std::string(path);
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
  if (doc.is_object()) reply.object = std::move(doc);
  return reply;
}

}  // namespace sarn::app
