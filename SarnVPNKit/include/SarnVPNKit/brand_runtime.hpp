// BrandRuntime: the brand's identity, identifiers, features and looks, read from the "Brand" text
// keys of the bundle property list, and the shared directory and settings store of the brand's
// application group. FleetConstants: values the app and the tunnel share.
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/bundle_info.hpp>
#include <platform/shared_directory.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

class BrandRuntime {
 public:
  enum class Style { classic, rings, value };
  enum class Navigation { drawer, tabs };
  static std::string_view rawValue(Style s);
  static std::string_view rawValue(Navigation n);
  // The rings style forces the dark appearance.
  static bool forcesDark(Style s) { return s == Style::rings; }

  // Looks up a variable of the process environment; none when it is not set.
  using Environment = std::function<std::optional<std::string>(std::string_view)>;
  static std::optional<std::string> processEnvironment(std::string_view name);

  BrandRuntime(std::shared_ptr<const platform::BundleInfo> bundle, std::shared_ptr<platform::SharedDirectory> directory,
               Environment environment = processEnvironment);

  // The process's brand, made at first use from the installed Info.plist and the Linux shared
  // directory (whose root the bundle key "SarnSharedRoot" may set) unless a host installed another one before.
  static constexpr std::string_view kSharedRootKey = "SarnSharedRoot";
  static std::shared_ptr<BrandRuntime> shared();
  static void install(std::shared_ptr<BrandRuntime> runtime);

  // Readings of one key: a non-empty text; a flag (YES, TRUE or 1 in any case); a comma list.
  std::optional<std::string> infoString(std::string_view key) const;
  bool infoFlag(std::string_view key) const;
  std::vector<std::string> infoList(std::string_view key) const;

  // Required keys, read once; a bundle without one stops the process at its first use.
  const std::string& id() const { return required(0); }
  const std::string& displayName() const { return required(1); }
  const std::string& appGroup() const { return required(2); }
  const std::string& tunnelBundleID() const { return required(3); }
  const std::string& keychainGroup() const { return required(4); }
  const std::vector<std::string>& legacyTunnelIDs() const;

  std::optional<std::string> cashierBase() const { return infoString("BrandCashierBase"); }
  std::string cashierKey() const { return infoString("BrandCashierKey").value_or(id()); }
  std::optional<std::string> wgtcpAPIKey() const { return infoString("BrandWGTCPAPIKey"); }
  std::optional<std::string> appStoreID() const { return infoString("BrandAppStoreID"); }
  std::optional<std::string> admobInterstitialID() const { return infoString("BrandAdmobInterstitialId"); }
  bool hasMascot() const { return infoFlag("BrandHasMascot"); }
  bool discFillsOnConnect() const { return flagDefaultingTrue("BrandDiscFillsOnConnect"); }
  double launchDiscScale() const { return positiveNumber("BrandLaunchDiscScale", 0.78); }
  double launchDiscOffsetY() const;
  std::optional<std::string> tagline() const { return infoString("BrandTagline"); }
  std::optional<std::string> provenance() const { return infoString("BrandProvenance"); }
  bool featureESIM() const { return infoFlag("BrandFeatureESIM"); }
  bool adtech() const { return flagDefaultingTrue("BrandAdtech"); }
  std::string legalOperator() const { return infoString("BrandLegalOperator").value_or(displayName()); }
  std::optional<std::string> protectionName() const { return infoString("BrandProtectionName"); }
  std::optional<std::string> supportEmail() const { return infoString("BrandSupportEmail"); }
  std::optional<std::string> siteURL() const { return infoString("BrandSiteURL"); }
  Style style() const;
  Navigation navigation() const;
  double markScale() const { return positiveNumber("BrandMarkScale", 1.0); }

  std::optional<std::string> appBundleID() const { return bundle_->text("CFBundleIdentifier"); }
  std::string siteHost() const;
  std::string contactLines() const;

  bool isSandboxed() const { return environment_("APP_SANDBOX_CONTAINER_ID").has_value(); }
  // The shared directory, resolved (and recreated when removed) at every call.
  std::optional<std::filesystem::path> sharedDirectory() const;
  // What resolves shared directories, for stores that name their application group themselves.
  const std::shared_ptr<platform::SharedDirectory>& directory() const { return directory_; }
  // Where shared files live: the shared directory; there is no group container on Linux.
  std::optional<std::filesystem::path> groupContainerURL() const;
  // The one settings store of the process, while the shared directory is usable.
  std::shared_ptr<SharedDefaults> defaults() const;

  const platform::BundleInfo& bundle() const { return *bundle_; }

 private:
  const std::string& required(std::size_t index) const;
  bool flagDefaultingTrue(std::string_view key) const;
  double positiveNumber(std::string_view key, double fallback) const;

  std::shared_ptr<const platform::BundleInfo> bundle_;
  std::shared_ptr<platform::SharedDirectory> directory_;
  Environment environment_;

  mutable std::array<std::once_flag, 5> requiredOnce_;
  mutable std::array<std::string, 5> requiredValues_;
  mutable std::once_flag legacyOnce_;
  mutable std::vector<std::string> legacy_;
  mutable std::mutex storeLock_;
  mutable std::shared_ptr<SharedDefaults> store_;
};

struct FleetConstants {
  static constexpr std::string_view wireUserAgent = "VPNClient/2.0";
  // The pinned digest whose bytes label the sealed-configuration opener's second key. Supplied at
  // install time by the bundle key "SarnConfigSealCertSHA256", else at build time
  // (SARN_CONFIG_SEAL_CERT_SHA256); the empty text when neither gives 64 lower-case hex digits.
  static std::string configSealCertSHA256();
  static constexpr std::string_view configSealCertKey = "SarnConfigSealCertSHA256";
};

}  // namespace sarn::kit
