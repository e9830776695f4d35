/*
 * Produces the JSON profile for a WGTCP tunnel from a local key pair and a server reply. The pair
 * is read from the keychain or generated and saved there. The reply comes from the store while it
 * is recent and issued for the same public key; otherwise a new one is requested, either directly
 * or through a SOCKS port. What the store holds is the server's raw text, so it is parsed and
 * checked on every call, and the private key is added only when the final profile is put together.
 */
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWgtcpLog = "sarnvpn::wgtcp";

// A JSON string literal of `s` appended to `out` (which must have room: 6 bytes per byte + 2).
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A reply's optional integer: any number with an integral value within 64 bits; else the default.
std::int64_t optionalInteger(const nlohmann::json& reply, const char* name, std::int64_t fallback) {
  const auto it = reply.find(name);
  if (it == reply.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // An unsigned value above 2^63-1 would not fit the signed result, so the default is used
    // instead.
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                      : fallback;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 2^63 itself is past the range; every double below it that is integral fits.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return fallback;
}

// The pointer refers to text inside the reply, so the reply must outlive it. A missing member and
// one that is not a string both give null.
const std::string* requiredString(const nlohmann::json& reply, const char* name) {
  const auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The total of 15 seconds caps the whole request, so a slow connect followed by a quiet spell
// cannot add up to the 20 seconds that the other two limits would allow.
platform::HttpLimits WgtcpProvisioning::defaultLimits() {
  platform::HttpLimits l;
  l.connect = 10s;
  l.idle = 10s;
  l.total = 15s;
  l.maxBodyBytes = std::size_t{64} << 10;
  return l;
}

// Null means no session could be made for this port; requestProfile turns that into a failed
// result.
std::shared_ptr<const platform::HttpClient> WgtcpProvisioning::Dependencies::defaultTunnel(std::uint16_t port) {
  auto session = platform::HttpSession::tunnelSession(port);
  if (!session) return nullptr;
  return std::make_shared<platform::HttpSession>(std::move(*session));
}

double WgtcpProvisioning::Dependencies::systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns an index below count, or 0 when there is nothing to choose between.
std::size_t WgtcpProvisioning::Dependencies::randomPick(std::size_t count) {
  if (count <= 1) return 0;
  // Rejection sampling keeps every index equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % count;
  for (;;) {
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
    // The limit is a multiple of count, so the remainder favours no index. With a count of 10,
    // 2^64-1 ends in 5, so the limit ends in 0 and the six highest values are drawn again.
    if (r < limit) return static_cast<std::size_t>(r % count);
  }
}

WgtcpProvisioning::WgtcpProvisioning(Settings settings, Dependencies dependencies)
    : settings_(std::move(settings)), deps_(std::move(dependencies)) {}

// Both halves must be present in the keychain to be reused. If either is missing or empty, a new
// pair is generated and both entries are written, so the halves kept always come from the same
// pair.
std::optional<WgtcpProvisioning::KeyPair> WgtcpProvisioning::keyPair() {
  {
    auto privateKey = deps_.keychain->string(kPrivateKeyAccount);
    SecretText held(privateKey.value_or(""));
    // Overwrites this plain copy across its whole capacity, now that held has the key.
    if (privateKey) explicit_bzero(privateKey->data(), privateKey->capacity());
    auto publicKey = deps_.keychain->string(kPublicKeyAccount);
    if (!held.empty() && publicKey && !publicKey->empty()) return KeyPair{std::move(held), std::move(*publicKey)};
  }
  std::optional<KeyPair> made = deps_.generateKeypair ? deps_.generateKeypair() : std::nullopt;
  if (!made || made->privateKey.empty() || made->publicKey.empty()) {
    SARN_LOG_WARN(kWgtcpLog, "[wgtcp] keypair generation failed");
    return std::nullopt;
  }
  try {
    deps_.keychain->set(made->privateKey.view(), kPrivateKeyAccount);
    deps_.keychain->set(made->publicKey, kPublicKeyAccount);
  } catch (const std::exception& e) {
    // A pair that cannot be kept would change with every launch, and with it the profile.
    SARN_LOG_WARN(kWgtcpLog, "[wgtcp] could not persist keypair: {}", e.what());
    return std::nullopt;
  }
  return made;
}

// Loads the keys, decides whether the stored reply still serves, requests another if not, and
// builds the profile from whichever reply was chosen. Returns nothing when there is no key pair,
// no store, or no usable reply.
std::optional<SecretText> WgtcpProvisioning::currentProfileJSON(std::uint16_t socksPort, bool direct) {
  auto keys = keyPair();
  if (!keys) return std::nullopt;
  const auto store = deps_.store ? deps_.store() : nullptr;
  if (!store) return std::nullopt;

  const std::string cached = store->stringForKey(kProfileKey).value_or("");
  const double fetchedAt = store->doubleForKey(kFetchedAtKey);
  const std::string forKey = store->stringForKey(kForPubkeyKey).value_or("");
  const double now = deps_.now();

  // A stored reply with no recorded key is not treated as belonging to another one, so it can
  // still be used.
  const bool otherKey = !forKey.empty() && forKey != keys->publicKey;
  if (otherKey) SARN_LOG_INFO(kWgtcpLog, "[wgtcp] cached profile was issued for another key; re-provisioning");

  std::string reply = cached;
  if (cached.empty() || otherKey || now - fetchedAt > kRefreshAge) {
    if (auto fresh = requestProfile(keys->publicKey, socksPort, direct)) {
      store->setObject(kit::Object(*fresh), kProfileKey);
      store->setObject(kit::Object(keys->publicKey), kForPubkeyKey);
      // The clock is read again here, so the age counts from the arrival of the reply and not from
      // before the request.
      store->setDouble(deps_.now(), kFetchedAtKey);
      reply = std::move(*fresh);
    } else if (cached.empty() || otherKey) {
      SARN_LOG_WARN(kWgtcpLog, "[wgtcp] no usable profile and provisioning failed; WGTCP unavailable");
      return std::nullopt;
    } else {
      SARN_LOG_WARN(kWgtcpLog, "[wgtcp] provisioning failed; using the cached profile");
    }
  }
  return makeProfile(keys->privateKey.view(), reply);
}

// Sends the public key and client ID and returns the raw reply text. Without a client ID or an
// absolute HTTP URL it gives up before any request is made.
std::optional<std::string> WgtcpProvisioning::requestProfile(std::string_view publicKey, std::uint16_t socksPort,
                                                             bool direct) {
  const std::string cid = deps_.clientId ? deps_.clientId() : std::string();
  if (cid.empty()) {
    SARN_LOG_WARN(kWgtcpLog, "[wgtcp] no cid; cannot provision");
    return std::nullopt;
  }
  const std::string url = settings_.base + std::string(kPath);
  if (!platform::isAbsoluteHttpURL(url)) return std::nullopt;

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", settings_.apiKey}};
  request.limits = settings_.limits;
  // Texts that are not UTF-8 cannot be encoded; the request then goes without a body.
  const nlohmann::json body = {{"pubkey", std::string(publicKey)}, {"cid", cid}};
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception&) {
  }

  // The SOCKS port matters only when direct is false; a direct request ignores it.
  std::shared_ptr<const platform::HttpClient> client = direct ? deps_.direct : deps_.tunnel(socksPort);
  if (!client) {
    // A missing client is expressed as a failed result, so it takes the same logging path in
    // handleReply as a network error.
    platform::HttpResult none;
    none.error = platform::HttpError{platform::url_error::kCannotConnectToHost,
                                     "There is no SOCKS port to send the request through."};
    return handleReply(none);
  }
  return handleReply(client->perform(request));
}

std::optional<std::string> WgtcpProvisioning::handleReply(const platform::HttpResult& result) {
  if (result.error) {
    SARN_LOG_WARN(kWgtcpLog, "[wgtcp] provisioning request failed: {}", result.error->description);
    return std::nullopt;
  }
  // The response is dereferenced without a test, so a client must set it whenever it reports no
  // error.
  const auto& reply = *result.response;
  if (reply.status == 200) {
    if (!sarn::utf8::valid(reply.body)) return std::nullopt;
    return reply.body;
  }
  SARN_LOG_WARN(kWgtcpLog, "[wgtcp] provisioning returned {}", reply.status);
  return std::nullopt;
}

// Checks the reply and merges it with the private key. The server key, address, gateway and a
// non-empty list of text endpoints are required, while the three numbers fall back to defaults.
std::optional<SecretText> WgtcpProvisioning::makeProfile(std::string_view privateKey, std::string_view reply) {
  const auto unusable = [] {
    SARN_LOG_WARN(kWgtcpLog, "[wgtcp] cached profile is unusable");
    return std::nullopt;
  };
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so fails the next test.
  const auto doc = nlohmann::json::parse(reply, nullptr, false);
  if (!doc.is_object()) return unusable();
  const std::string* serverKey = requiredString(doc, "server_public_key");
  const std::string* address = requiredString(doc, "address");
  const std::string* gateway = requiredString(doc, "gateway");
  const auto endpoints = doc.find("endpoints");
  if (!serverKey || !address || !gateway || endpoints == doc.end() || !endpoints->is_array() || endpoints->empty())
    return unusable();
  for (const auto& e : *endpoints)
    if (!e.is_string()) return unusable();
  const std::size_t pick = deps_.pick(endpoints->size());
  // The picker can be replaced through the dependencies, so an index past the end falls back to
  // the first endpoint.
  const std::string& endpoint = (*endpoints)[pick < endpoints->size() ? pick : 0].get_ref<const std::string&>();

  // Everything but the key goes through the JSON library; the key is written straight into a
  // buffer reserved up front, so no copy of it is left in freed memory.
  std::string rest;
  try {
    // This part starts with a comma and ends with the closing brace because it is appended right
    // after the private key member.
    rest = "," + std::string("\"peer_public_key\":") + nlohmann::json(*serverKey).dump() +
           ",\"endpoint\":" + nlohmann::json(endpoint).dump() + ",\"address\":" + nlohmann::json(*address).dump() +
           ",\"gateway\":" + nlohmann::json(*gateway).dump() +
           ",\"prefix_len\":" + std::to_string(optionalInteger(doc, "prefix_len", 24)) +
           ",\"mtu\":" + std::to_string(optionalInteger(doc, "mtu", 1380)) +
           ",\"persistent_keepalive\":" + std::to_string(optionalInteger(doc, "persistent_keepalive", 25)) + "}";
  } catch (const nlohmann::json::exception&) {
    return unusable();  // a member that is not UTF-8 cannot be encoded
  }
  SecretText profile;
  std::string& out = profile.buffer();
  // Six bytes per key byte covers the longest escape, and 2 covers the quotes. A key of 44 bytes
  // reserves 15 + 264 + 2 = 281 bytes plus the rest, so the appends below do not reallocate.
  out.reserve(std::string_view("{\"private_key\":").size() + privateKey.size() * 6 + 2 + rest.size());
  out += "{\"private_key\":";
  appendJSONString(out, privateKey);
  out += rest;
  return profile;
}

}  // namespace sarn::app
