// A local stand-in for the eSIM plan service, for tests and the demo: the routes of the service's
// requests over the scoring stand-in's server (cpp-httplib, http or https on loopback, scripted
// replies first, every request recorded with its raw target). It serves fixture destinations,
// collections and eSIMs, keeps orders that a control endpoint moves pending -> paid -> provisioned
// (or failed, refunded), on-chain panels, discount codes and access-code claims between devices.
#pragma once

#include <scoring_service/scoring_service.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sarn::esimservice {

using scoring::RecordedRequest;
using scoring::Reply;

struct Options {
  scoring::Options server;  // address, port, TLS
  std::map<std::string, std::int64_t> discounts = {{"SAVE10", 10}, {"HALF", 50}};  // code -> percent off
  std::set<std::string> codesWithoutTotal;  // their checks carry no "total_cents"
  std::set<std::string> refusedRails;  // on-chain rails answered 409 ("usdt-tron" on request)
  // The store's Ed25519 public key (64 hex digits): App Store hand-overs must carry a compact JWS
  // ("header.payload.signature", base64url) it verifies; none: any text is taken.
  std::optional<std::string> storeKeyHex;
};

// Whether `jws` is a compact EdDSA JWS with an object payload whose signature over
// "header.payload" verifies under the Ed25519 public key `publicKeyHex` (the app's own reader).
bool verifyJWS(std::string_view jws, std::string_view publicKeyHex);
// "header.payload.signature" of a payload, signed with `key` (for tests and the demo).
std::string signJWS(const scoring::SigningKey& key, std::string_view payload);

// The fixture catalogue, collections and eSIMs the service starts with.
nlohmann::json fixtureDestinations();
nlohmann::json fixtureCollections();
// eSIMs of every phase for `deviceId`.
nlohmann::json fixtureESims(const std::string& deviceId);

class ESimService {
 public:
  explicit ESimService(Options options = {});
  std::uint16_t port() const { return server_.port(); }
  std::string base(std::string_view host = "127.0.0.1") const { return server_.base(host); }
  scoring::ScoringService& server() { return server_; }

  // Every request is recorded; a scripted reply for a path is served before its route.
  void script(std::string path, Reply reply) { server_.script(std::move(path), std::move(reply)); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void stop() { server_.stop(); }

 private:
  Reply orderReply(const std::string& id);
  nlohmann::json& deviceESims(const std::string& deviceId);  // the fixtures when first seen
  Reply route(const RecordedRequest& r);

  Options options_;
  mutable std::mutex mutex_;
  nlohmann::json destinations_;
  std::map<std::string, nlohmann::json> esimsByDevice_;
  std::map<std::string, nlohmann::json> orders_;
  std::map<std::string, std::string> codes_;  // access code -> device id
  int nextOrder_ = 1;
  scoring::ScoringService server_;
};

// The raw target's path segments, each percent-decoded ("/v1/a%2Fb" -> {"v1", "a/b"}).
std::vector<std::string> pathSegments(std::string_view target);

}  // namespace sarn::esimservice
