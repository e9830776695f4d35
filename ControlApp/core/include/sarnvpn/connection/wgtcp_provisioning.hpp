// WgtcpProvisioning: the WireGuard-over-TCP profile of this install. It keeps the install's key
// pair in the keychain, asks the account service for a profile for the public key, caches the
// reply in the shared settings store for 12 hours and builds the profile text the
// WireGuard-over-TCP service starts from. The profile holds the private key: it is never logged,
// and every buffer of this class that held it is wiped.
//
// currentProfileJSON and requestProfile block for up to the total cap: worker threads only.
#pragma once

#include <sarnvpn/settings/keychain.hpp>
#include <sarnvpn/settings/secret_text.hpp>
#include <sarnvpn/settings/settings_store.hpp>

#include <platform/http_session.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class WgtcpProvisioning {
 public:
  static constexpr std::string_view kPath = "/api/v1/wgtcp/profile";
  static constexpr std::string_view kPrivateKeyAccount = "wgtcp_private_key";
  static constexpr std::string_view kPublicKeyAccount = "wgtcp_public_key";
  static constexpr std::string_view kProfileKey = "wgtcp_profile_json";
  static constexpr std::string_view kFetchedAtKey = "wgtcp_profile_fetched_at";
  static constexpr std::string_view kForPubkeyKey = "wgtcp_profile_for_pubkey";
  static constexpr double kRefreshAge = 43200;  // seconds

  struct KeyPair {
    SecretText privateKey;  // standard base64 of 32 bytes
    std::string publicKey;
  };

  struct Settings {
    std::string base;    // the account service's base URL; the path is appended directly
    std::string apiKey;  // "X-Api-Key"
    platform::HttpLimits limits = defaultLimits();
  };
  // 10-second connect and idle limits, a 15-second total cap, 64 KiB bodies.
  static platform::HttpLimits defaultLimits();

  struct Dependencies {
    std::shared_ptr<Keychain> keychain;
    std::function<std::optional<KeyPair>()> generateKeypair;  // the WireGuard service's generator
    StoreProvider store;
    std::function<std::string()> clientId;
    std::shared_ptr<const platform::HttpClient> direct;
    // A session through the tunnel's SOCKS port; none for a port that cannot be one.
    std::function<std::shared_ptr<const platform::HttpClient>(std::uint16_t)> tunnel = defaultTunnel;
    std::function<double()> now = systemNow;                        // seconds since 1970
    std::function<std::size_t(std::size_t count)> pick = randomPick;  // uniform, below count

    static std::shared_ptr<const platform::HttpClient> defaultTunnel(std::uint16_t port);
    static double systemNow();
    static std::size_t randomPick(std::size_t count);
  };

  WgtcpProvisioning(Settings settings, Dependencies dependencies);

  // The profile text, from the cache or a new request; none when no profile can be had.
  std::optional<SecretText> currentProfileJSON(std::uint16_t socksPort, bool direct);
  // The keychain's pair, or a new one stored there; none when none can be made or kept.
  std::optional<KeyPair> keyPair();
  // The reply body of a profile request for the key, or none.
  std::optional<std::string> requestProfile(std::string_view publicKey, std::uint16_t socksPort, bool direct);
  // The body of a 200 reply that is UTF-8, else none (with the failure logged).
  std::optional<std::string> handleReply(const platform::HttpResult& result);
  // The eight-member profile text from the private key and a reply, or none when it is unusable.
  std::optional<SecretText> makeProfile(std::string_view privateKey, std::string_view reply);

 private:
  Settings settings_;
  Dependencies deps_;
};

}  // namespace sarn::app
