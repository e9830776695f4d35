// The project's one HTTP client: every request of the kit, the daemons, the app's core and
// `sarnvpn-ctl` goes through an HttpSession. A session never takes a proxy from the environment,
// verifies TLS against the system's certificate store, keeps no cookies and no cache, and bounds
// every reply. `perform` blocks: run it on the run time's blocking pool, never on a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::platform {

// The URL-error codes callers report. Every transport failure maps to one of them.
namespace url_error {
inline constexpr int kUnknown = -1;
inline constexpr int kTimedOut = -1001;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kNotConnectedToInternet = -1009;
inline constexpr int kSecureConnectionFailed = -1200;
}  // namespace url_error

// A failed exchange: no HTTP reply, or one that broke a limit.
struct HttpError {
  int code = url_error::kUnknown;
  std::string description;  // one English sentence; never holds the request's URL, headers or body
};

// A request's time and size limits. The idle limit counts from the moment the connection is up
// (after the proxy and TLS handshakes) and restarts whenever bytes are sent, a header line
// arrives whole, or a piece of the body arrives.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds idle{10'000};
  std::optional<std::chrono::milliseconds> total;  // whole exchange, connect included
  std::size_t maxBodyBytes = std::size_t{8} << 20;  // a longer reply body is a failure
  std::size_t maxHeaderBytes = std::size_t{64} << 10;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL; build query values with percentEncode
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  HttpLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final reply's, in order
  std::string body;
  // The body was cut at the request's maxBodyBytes (only with the session's truncateBody).
  bool truncated = false;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Exactly one of the two is set.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  bool ok() const { return response.has_value(); }
};

// What code that sends requests depends on, so a test can hand it any session.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResult perform(const HttpRequest& request) const = 0;
};

class HttpSession final : public HttpClient {
 public:
  // Only tests set these.
  struct TestHooks {
    std::optional<std::filesystem::path> caFile;  // trusted instead of the system store
    std::vector<std::string> nameMap;             // "host:port:address" entries, resolved locally
    // "http://host:port": replaces the scheme and authority of every https URL sent.
    std::optional<std::string> httpBase;
  };
  struct Options {
    std::optional<std::string> proxy;         // e.g. "socks5h://127.0.0.1:1085"; none: direct
    std::optional<std::uint32_t> socketMark;  // SO_MARK on every socket it opens
    // Redirects followed, at most this many, to http and https only; the final reply counts.
    // 0: a redirect is the reply.
    int maxRedirects = 0;
    // A body longer than the request's maxBodyBytes is cut there and the transfer ended: the reply
    // is whole, marked truncated. Off: such a reply is a failure.
    bool truncateBody = false;
    TestHooks test;
  };

  explicit HttpSession(Options options);

  // A session that dials the destination itself. Root daemons pass the own-socket mark so their
  // requests bypass the tunnel.
  static HttpSession direct(std::optional<std::uint32_t> socketMark = std::nullopt);
  // A session that reaches every destination through the tunnel's SOCKS port, names resolved at
  // the exit; none for port 0. It never falls back to a direct connection.
  static std::optional<HttpSession> tunnelSession(std::uint16_t socksPort);

  HttpSession withTestHooks(TestHooks hooks) const;
  const Options& options() const { return options_; }

  HttpResult perform(const HttpRequest& request) const override;

 private:
  Options options_;
};

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percentEncode(std::string_view value);
// `url` with "name=value" pairs appended as its query, each part percent-encoded.
std::string withQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query);
// True for a well-formed absolute http or https URL with a host.
bool isAbsoluteHttpURL(std::string_view url);

// The scheme and host of a well-formed absolute URL, both lower-cased (ASCII); the host is empty
// when the URL has none (mailto:, file:///). None when the text is not an absolute URL.
struct URLParts {
  std::string scheme;
  std::string host;
};
std::optional<URLParts> urlParts(std::string_view url);

}  // namespace sarn::platform
