// CashierApi: the account service's request helpers. A request is a POST of a JSON object to the
// service's base followed directly by a path, with the app key; its outcome is the HTTP status (0
// when no reply came) and the reply's JSON object (empty unless the body is one).
#pragma once

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>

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

 private:
  Settings settings_;
  std::shared_ptr<const platform::HttpClient> http_;
};

}  // namespace sarn::app
