// A local stand-in for the scoring service, for tests and manual runs: cpp-httplib over http or
// https on loopback. It answers the score and scan requests from a table of verdicts by host (hosts
// not listed are "clear"), serves scripted replies first where a test queued them, and records every
// request. It also offers a profile catalogue and signed profile bodies (plain or gzip, with entity
// tags and conditional replies). Further endpoints join through `route`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::scoring {

inline constexpr std::string_view kScorePath = "/sarnshield/v1/score";
inline constexpr std::string_view kScanPath = "/sarnshield/v1/scan";
inline constexpr std::string_view kProfilesPath = "/sarnshield/v1/profiles";

// An Ed25519 key pair made for one test run.
class SigningKey {
 public:
  static SigningKey generate();
  std::string publicKeyHex() const;
  // The 64-byte signature.
  std::string sign(std::string_view bytes) const;

 private:
  std::string seed_;  // the 32-byte private key
  std::string public_;
};

std::string toHex(std::string_view bytes);
std::string toBase64(std::string_view bytes);
// A single-member gzip file of `bytes` (zlib's own header).
std::string gzip(std::string_view bytes);

// One body the service offers at "<kProfilesPath>/<id>".
struct ProfileBody {
  enum class Encoding { hex, base64 };
  std::string bytes;  // sent as they are (gzip them first for a gzip body)
  std::optional<std::string> etag;  // sent as "ETag"; a matching "If-None-Match" gets 304
  std::string signatureHeader = "X-Signature-Ed25519";  // empty: no signature header
  Encoding encoding = Encoding::hex;
  std::string signaturePadding;  // put on both sides of the signature text
  // Signs these bytes instead (a forged body); none: the body's own.
  std::optional<std::string> signedBytes;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // as sent
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string remoteAddress;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the reply is sent
  // Holds the request unanswered until the service stops (a stalled server).
  bool stall = false;
  // Announces the whole body but drops the connection after this many bytes of it.
  std::optional<std::size_t> cutAfter;

  static Reply json(const nlohmann::json& body, int status = 200) { return Reply{status, body.dump()}; }
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // https with this certificate and key (PEM files); none: plain http.
  struct Tls {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
  };
  std::optional<Tls> tls;
  // The default answers: each host's item members ("verdict", "score", "label", "cc", "ctx", ...);
  // a host not listed gets {"verdict": "clear", "score": 0}.
  std::map<std::string, nlohmann::json> verdicts;
  std::optional<std::int64_t> ttlSecs = 3600;
  std::optional<std::string> feedDate = "2026-01-01";
  std::size_t maxRequestBytes = std::size_t{1} << 20;
  // The catalogue served at kProfilesPath as it is (404 when none), the bodies by identifier and
  // the key that signs them.
  std::optional<nlohmann::json> catalogue;
  std::map<std::string, ProfileBody> profiles;
  std::optional<SigningKey> signingKey;
};

// The default score reply to a score request body: an item for each of its hosts, in order.
nlohmann::json scoreReply(const nlohmann::json& requestBody, const Options& options);
// The default scan report to a scan request body, with counts over its hosts.
nlohmann::json scanReport(const nlohmann::json& requestBody, const Options& options);

class ScoringService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Binds and starts serving at once. Throws std::runtime_error when it cannot.
  explicit ScoringService(Options options = {});
  ~ScoringService();
  ScoringService(const ScoringService&) = delete;
  ScoringService& operator=(const ScoringService&) = delete;

  std::uint16_t port() const;
  bool https() const;
  // "<scheme>://<host>:<port>", with the scheme this service speaks.
  std::string base(std::string_view host = "127.0.0.1") const;

  // Answers `method` requests for `path` (or, with `prefix`, every path that starts with it).
  // Exact paths win over prefixes; a later route for the same path replaces the earlier.
  void route(std::string method, std::string path, Handler handler, bool prefix = false);
  // Queues a reply for the next request to `path`, served before its route answers again.
  void script(std::string path, Reply reply);
  // Adds or replaces a profile body; the catalogue in use is replaced too when one is given.
  void setProfile(std::string id, ProfileBody body);
  void setCatalogue(std::optional<nlohmann::json> catalogue);

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  // True once `n` requests to `path` (empty: to any path) arrived; false after `limit`, or at once
  // when the service stops.
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit, std::string_view path = {}) const;

  // Ends stalled requests and stops serving. Also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarn::scoring
