/*
 * Talks to a store service over loopback HTTP and turns the signed transactions it returns into
 * verified or unverified results. Requests go through `send`, which folds transport failures into
 * nullopt and leaves the HTTP status to its callers. Returned tokens go through `verification`,
 * which splits and decodes them, checks them against the Ed25519 key if there is one, and looks
 * for a transaction inside. Replies are parsed without exceptions, so fields are tested for
 * presence and type before use.
 */
#include <platform/app_store.hpp>

#include <runtime/base64.hpp>

#include <openssl/evp.h>

#include <algorithm>

namespace sarn::platform {
namespace {

using json = nlohmann::json;

// base64url without padding, strictly: a text that is not canonical is refused.
std::optional<std::string> base64url(std::string_view text) {
  // Four characters carry three bytes. Two or three left over still carry one or two bytes, but a
  // single one holds 6 bits, less than a byte, so a remainder of 1 cannot be valid.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (standard.size() % 4) standard += '=';
  const auto bytes = base64::decode(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// `signedPart` is a view into the text given to readCompact, so that text must outlive this
// struct.
struct CompactJWS {
  json header, payload;
  std::string signature;
  std::string_view signedPart;
};

std::optional<CompactJWS> readCompact(std::string_view jws) {
  const auto first = jws.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = jws.find('.', first + 1);
  // Exactly two dots are accepted: header, payload and signature. A third dot refuses the whole
  // token.
  if (second == std::string_view::npos || jws.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto header = base64url(jws.substr(0, first));
  const auto payload = base64url(jws.substr(first + 1, second - first - 1));
  const auto signature = base64url(jws.substr(second + 1));
  if (!header || !payload || !signature) return std::nullopt;
  // With exceptions turned off, malformed JSON becomes a discarded value. That is not an object,
  // so the check below catches it.
  CompactJWS out{json::parse(*header, nullptr, false), json::parse(*payload, nullptr, false), *signature,
                 jws.substr(0, second)};
  if (!out.header.is_object() || !out.payload.is_object()) return std::nullopt;
  return out;
}

// Returns 0 to 15, or -1 for anything that is not a hex digit, so callers must test the sign
// before using it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain http is accepted for this machine alone. The IPv6 loopback address passes with or without
// its brackets.
bool isLoopbackHttp(std::string_view base) {
  const auto parts = urlParts(base);
  if (!parts || parts->scheme != "http" || !isAbsoluteHttpURL(base)) return false;
  return parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]" || parts->host == "::1";
}

}  // namespace

// Reads the payload without looking at the signature, so the result proves nothing about who wrote
// it.
std::optional<json> unverifiedJWSPayload(std::string_view jws) {
  auto read = readCompact(jws);
  if (!read) return std::nullopt;
  return std::move(read->payload);
}

// Returns the payload only if the signature holds. Ed25519 fixes the sizes, 32 bytes of key and 64
// of signature, and both are checked before OpenSSL reads from the buffers.
std::optional<json> verifiedJWSPayload(std::string_view jws, std::string_view publicKey) {
  auto read = readCompact(jws);
  if (!read || publicKey.size() != 32 || read->signature.size() != 64) return std::nullopt;
  const auto alg = read->header.find("alg");
  // The header must name exactly EdDSA, so a token cannot pick another algorithm or none.
  if (alg == read->header.end() || !alg->is_string() || alg->get<std::string>() != "EdDSA") return std::nullopt;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; OpenSSL refuses one here.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  // The signature covers the encoded header and payload with the dot between them, as received,
  // not the decoded JSON. Only 1 means success: 0 and negative results are both refusals.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(read->signature.data()), read->signature.size(),
                       reinterpret_cast<const unsigned char*>(read->signedPart.data()), read->signedPart.size()) != 1)
    return std::nullopt;
  return std::move(read->payload);
}

// Both ids must be present as strings. The account token is optional, and one of another type is
// treated as absent.
std::optional<StoreTransaction> storeTransaction(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto id = payload.find("transactionId");
  const auto product = payload.find("productId");
  if (id == payload.end() || !id->is_string() || product == payload.end() || !product->is_string()) return std::nullopt;
  StoreTransaction t{id->get<std::string>(), product->get<std::string>(), std::nullopt};
  if (const auto token = payload.find("appAccountToken"); token != payload.end() && token->is_string())
    t.appAccountToken = token->get<std::string>();
  return t;
}

// Turns 64 hex digits into the 32 raw key bytes, two digits to a byte: "3f" gives 3 * 16 + 15 =
// 63. One bad digit refuses the whole key.
std::optional<std::string> ed25519KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Trailing slashes are dropped from the base because the request paths start with their own.
StoreSimAppStore::StoreSimAppStore(std::string base, std::optional<std::string> publicKey,
                                   std::shared_ptr<const HttpClient> http)
    : base_(std::move(base)), publicKey_(std::move(publicKey)), http_(std::move(http)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Returns null for a base that is not loopback or a missing client. A key that does not decode
// still gives a store, but one whose transactions all come out unverified.
std::unique_ptr<StoreSimAppStore> StoreSimAppStore::make(std::string_view base, std::string_view publicKeyHex,
                                                         std::shared_ptr<const HttpClient> http) {
  if (!isLoopbackHttp(base) || !http) return nullptr;
  return std::make_unique<StoreSimAppStore>(std::string(base), ed25519KeyFromHex(publicKeyHex), std::move(http));
}

std::optional<HttpResponse> StoreSimAppStore::send(std::string method, std::string path,
                                                   std::vector<std::pair<std::string, std::string>> query,
                                                   std::optional<json> body) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = query.empty() ? base_ + path : withQuery(base_ + path, query);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  request.limits.connect = std::chrono::seconds(10);
  request.limits.idle = std::chrono::seconds(30);
  request.limits.maxBodyBytes = std::size_t{1} << 20;
  auto result = http_->perform(request);
  if (!result.ok()) return std::nullopt;
  return std::move(*result.response);
}

StoreVerification StoreSimAppStore::verification(std::string jws) const {
  StoreVerification v;
  std::optional<json> payload = publicKey_ ? verifiedJWSPayload(jws, *publicKey_) : std::nullopt;
  // Settled before the fallback below, so a payload read without a signature check can never count
  // as verified.
  v.verified = payload.has_value();
  if (!payload) payload = unverifiedJWSPayload(jws);
  if (payload)
    if (auto t = storeTransaction(*payload)) v.transaction = std::move(*t);
  if (v.verified && v.transaction.id.empty()) v.verified = false;  // signed, but no transaction in it
  // Moved last, since both payload readers above still need the text.
  v.jws = std::move(jws);
  return v;
}

// nullopt means the store gave no usable answer; an empty list means it answered with nothing that
// was asked for. Malformed entries are passed over without failing the rest.
std::optional<std::vector<StoreProduct>> StoreSimAppStore::products(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& id : ids) query.emplace_back("id", id);
  const auto reply = send("GET", "/v1/products", std::move(query), std::nullopt);
  if (!reply || reply->status != 200) return std::nullopt;
  const auto body = json::parse(reply->body, nullptr, false);
  // `contains` must come first: on a const json object, operator[] with a missing key is undefined
  // behaviour.
  if (!body.is_object() || !body.contains("products") || !body["products"].is_array()) return std::nullopt;
  std::vector<StoreProduct> out;
  for (const auto& p : body["products"]) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string() || !p.contains("display_price") ||
        !p["display_price"].is_string())
      continue;
    // Only what was asked for: a store that answers more is not believed.
    if (std::find(ids.begin(), ids.end(), p["id"].get<std::string>()) == ids.end()) continue;
    out.push_back({p["id"].get<std::string>(), p["display_price"].get<std::string>()});
  }
  return out;
}

StorePurchase StoreSimAppStore::purchase(std::string_view productID, std::string_view appAccountToken) {
  const auto reply = send("POST", "/v1/purchases", {},
                          json{{"product_id", productID}, {"app_account_token", appAccountToken}});
  if (!reply) return {StorePurchase::Kind::failed, std::nullopt, "The store could not be reached."};
  if (reply->status != 200) return {StorePurchase::Kind::failed, std::nullopt, "The store refused the purchase."};
  const auto body = json::parse(reply->body, nullptr, false);
  const std::string result = body.is_object() && body.contains("result") && body["result"].is_string()
                                 ? body["result"].get<std::string>() : std::string();
  if (result == "pending") return {StorePurchase::Kind::pending, std::nullopt, {}};
  if (result == "success" && body.contains("jws") && body["jws"].is_string()) {
    auto v = verification(body["jws"].get<std::string>());
    // Read before `v` is moved into the result on the next line.
    const auto kind = v.verified ? StorePurchase::Kind::verified : StorePurchase::Kind::unverified;
    return {kind, std::move(v), {}};
  }
  return {StorePurchase::Kind::cancelled, std::nullopt, {}};  // the user's cancel and any other answer
}

// An unreachable store and one with nothing pending both give an empty list. Unverified tokens are
// included, so callers must look at `verified`.
std::vector<StoreVerification> StoreSimAppStore::unfinished() {
  std::vector<StoreVerification> out;
  const auto reply = send("GET", "/v1/transactions/unfinished", {}, std::nullopt);
  if (!reply || reply->status != 200) return out;
  const auto body = json::parse(reply->body, nullptr, false);
  if (!body.is_object() || !body.contains("transactions") || !body["transactions"].is_array()) return out;
  for (const auto& jws : body["transactions"])
    if (jws.is_string()) out.push_back(verification(jws.get<std::string>()));
  return out;
}

bool StoreSimAppStore::finish(const StoreTransaction& transaction) {
  if (transaction.id.empty()) return false;
  // The id is percent-encoded so that a slash or question mark in it stays part of one path
  // segment.
  const auto reply = send("POST", "/v1/transactions/" + percentEncode(transaction.id) + "/finish", {}, json::object());
  return reply && reply->status == 200;
}

}  // namespace sarn::platform
