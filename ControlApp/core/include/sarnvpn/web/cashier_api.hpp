// CashierApi: the account service's requests. A request is a POST of a JSON object (or the link
// status GET) to the service's base followed directly by a path, with the app key; its outcome is
// the HTTP status (0 when no reply came) and the reply's JSON object (empty unless the body is
// one). The exchanges block: callers run them on a worker and hop back to the main queue.
#pragma once

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>

namespace sarn::kit {
class Localizer;
}

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class CashierApi {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  static constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
  static constexpr std::string_view kStartPath = "/api/v1/auth/email/start";
  static constexpr std::string_view kVerifyPath = "/api/v1/auth/email/verify";
  static constexpr std::string_view kDeletePath = "/api/v1/account/delete";
  static constexpr std::string_view kStatusPath = "/api/v1/me/status";

  struct Settings {
    std::string base;    // the account service's base URL
    std::string appKey;  // "X-App-Key"
    platform::HttpLimits limits = defaultLimits();
  };
  // The 15-second timeout as a connect limit and an idle limit; replies up to 1 MiB.
  static platform::HttpLimits defaultLimits();

  struct Reply {
    long status = 0;
    nlohmann::json object = nlohmann::json::object();
  };

  CashierApi(Settings settings, std::shared_ptr<const platform::HttpClient> http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

  // POST to base + path with "Content-Type: application/json", "X-App-Key" and the body as compact
  // JSON. None when base + path is not an absolute http(s) URL or the body cannot be encoded.
  std::optional<platform::HttpRequest> postRequest(std::string_view path, const nlohmann::json& body) const;
  // Runs the request; blocks. No request gives status 0, as a failed exchange does.
  Reply perform(const std::optional<platform::HttpRequest>& request) const;
  static Reply decode(const platform::HttpResult& result);

  // The sign-in exchanges for the client id `cid`; each blocks.
  Reply startEmailSignIn(std::string_view email, std::string_view cid) const;
  Reply verifyEmailCode(std::string_view email, std::string_view code, std::string_view cid) const;
  // "code" goes along only when `code` holds a non-empty text.
  Reply deleteAccount(const std::optional<std::string>& code, std::string_view cid) const;
  // GET base + "/api/v1/me/status?cid=" + cid with "X-App-Key", no body and no "Content-Type".
  // None when that is not an absolute http(s) URL.
  std::optional<platform::HttpRequest> statusRequest(std::string_view cid) const;

  // The reply's "detail" when it is a text.
  static std::optional<std::string> detail(const nlohmann::json& reply);
  // A verification counts when its status is 2xx and its "ok" is not the boolean false.
  static bool verifyAccepted(const Reply& reply);
  // The user's message for a failed exchange; status 0 names the product `displayName`.
  static std::string signInErrorMessage(long status, const nlohmann::json& reply, const kit::Localizer& texts,
                                        std::string_view displayName);

 private:
  Settings settings_;
  std::shared_ptr<const platform::HttpClient> http_;
};

}  // namespace sarn::app
