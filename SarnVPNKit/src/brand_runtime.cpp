/*
 * Turns the texts of the bundle property list into typed brand settings and finds the shared
 * directory and settings store of the brand. Typed reads go through infoString, which reports an
 * empty text as absent, so one fallback serves both cases. shared() builds the process-wide
 * runtime on first use unless install() has already put one there. Required keys, the legacy
 * tunnel list and the opened store are kept after their first successful read; style, navigation
 * and numbers are looked up on each call.
 */
#include <SarnVPNKit/brand_runtime.hpp>

#include <platform/linux/bundle_info.hpp>
#include <platform/linux/shared_directory.hpp>
#include <runtime/log.hpp>

#include <cstdio>
#include <cstdlib>

#ifndef SARN_CONFIG_SEAL_CERT_SHA256
#define SARN_CONFIG_SEAL_CERT_SHA256 ""
#endif

namespace sarn::kit {
namespace {

constexpr const char* kBrandLog = "SarnVPNKit::BrandRuntime";
// A key's position is the index that required() takes and its slot in requiredOnce_ and
// requiredValues_, so reordering this list changes which value an index returns.
constexpr std::array<const char*, 5> kRequiredKeys = {"BrandID", "BrandDisplayName", "BrandAppGroup",
                                                      "BrandTunnelBundleID", "BrandKeychainGroup"};

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// pass through intact.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Each search starts again from the front, so a match formed by an erasure goes too: removing "ab"
// from "aabb" leaves "ab", then nothing. `what` must not be empty, since an empty text is found
// every time and the loop would not end.
void removeAll(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

// Guards sharedRuntime, both its first construction in shared() and its replacement in install().
std::mutex sharedLock;
std::shared_ptr<BrandRuntime> sharedRuntime;

}  // namespace

std::string_view BrandRuntime::rawValue(Style s) {
  switch (s) {
    case Style::rings: return "rings";
    case Style::value: return "value";
    case Style::classic: break;
  }
  return "classic";
}

std::string_view BrandRuntime::rawValue(Navigation n) { return n == Navigation::tabs ? "tabs" : "drawer"; }

// A variable that is set but empty gives an empty string, not none. The name is copied because
// getenv needs a terminating NUL, which a string_view does not promise.
std::optional<std::string> BrandRuntime::processEnvironment(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

BrandRuntime::BrandRuntime(std::shared_ptr<const platform::BundleInfo> bundle,
                           std::shared_ptr<platform::SharedDirectory> directory, Environment environment)
    : bundle_(std::move(bundle)), directory_(std::move(directory)), environment_(std::move(environment)) {}

// The lock is held through construction, so callers racing on first use get the same runtime. An
// unreadable property list is logged and replaced by a default-constructed one instead of failing
// here.
std::shared_ptr<BrandRuntime> BrandRuntime::shared() {
  std::lock_guard guard(sharedLock);
  if (!sharedRuntime) {
    const auto path = platform::linux_impl::PlistBundleInfo::defaultPath();
    std::string error;
    std::shared_ptr<const platform::BundleInfo> bundle = platform::linux_impl::PlistBundleInfo::load(path, &error);
    if (!bundle) {
      SARN_LOG_ERROR(kBrandLog, "cannot read the bundle property list: {}", error);
      bundle = std::make_shared<platform::linux_impl::PlistBundleInfo>();
    }
    // The installer may name the shared root in the bundle property list.
    platform::linux_impl::LinuxSharedDirectory::Options options;
    if (auto root = bundle->text(kSharedRootKey); root && !root->empty()) options.installedRoot = *root;
    sharedRuntime = std::make_shared<BrandRuntime>(
        std::move(bundle), std::make_shared<platform::linux_impl::LinuxSharedDirectory>(std::move(options)));
  }
  return sharedRuntime;
}

// Callers that already hold the earlier runtime keep it alive and go on using it. Installing null
// makes the next shared() build a new one.
void BrandRuntime::install(std::shared_ptr<BrandRuntime> runtime) {
  std::lock_guard guard(sharedLock);
  sharedRuntime = std::move(runtime);
}

std::optional<std::string> BrandRuntime::infoString(std::string_view key) const {
  auto text = bundle_->text(key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Case is ignored but spaces are not trimmed: "Yes" is true, while "yes " and "on" are false, as
// is an absent key.
bool BrandRuntime::infoFlag(std::string_view key) const {
  const auto text = infoString(key);
  if (!text) return false;
  const std::string upper = upperASCII(*text);
  return upper == "YES" || upper == "TRUE" || upper == "1";
}

// Splits at commas, trims spaces and tabs and drops empty pieces, keeping order and duplicates: "
// a, ,b," gives "a" and "b".
std::vector<std::string> BrandRuntime::infoList(std::string_view key) const {
  std::vector<std::string> out;
  const auto text = infoString(key);
  if (!text) return out;
  std::size_t start = 0;
  // The last piece takes the text's end as its comma, which sets start to size + 1 and ends the
  // loop. After a trailing comma start equals size, giving one empty piece that is dropped.
  while (start <= text->size()) {
    std::size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string_view piece(text->data() + start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// call_once lets concurrent first callers wait for one read; the slot is not written again, so the
// returned reference needs no lock and stays valid as long as this runtime.
const std::string& BrandRuntime::required(std::size_t index) const {
  std::call_once(requiredOnce_[index], [&] {
    auto text = infoString(kRequiredKeys[index]);
    if (!text) {
      // A bundle without its identity is a broken build; nothing sensible can run.
      SARN_LOG_ERROR(kBrandLog, "the bundle property list lacks the required key \"{}\"", kRequiredKeys[index]);
      std::fprintf(stderr,
                   "BrandRuntime: the bundle property list lacks the required key \"%s\" (broken build; is "
                   "Info.plist installed beside the program, or %s set?)\n",
                   kRequiredKeys[index], platform::linux_impl::kInfoPlistEnv);
      std::abort();
    }
    requiredValues_[index] = std::move(*text);
  });
  return requiredValues_[index];
}

const std::vector<std::string>& BrandRuntime::legacyTunnelIDs() const {
  std::call_once(legacyOnce_, [&] { legacy_ = infoList("BrandLegacyTunnelIDs"); });
  return legacy_;
}

// Only an absent or empty text defaults to true; a text that infoFlag does not recognize, such as
// "maybe", is false.
bool BrandRuntime::flagDefaultingTrue(std::string_view key) const {
  return infoString(key) ? infoFlag(key) : true;
}

// Zero, negative and unparsable numbers all give the fallback; a NaN does too, because it fails
// the comparison.
double BrandRuntime::positiveNumber(std::string_view key, double fallback) const {
  const auto text = infoString(key);
  const auto number = text ? conversions::parseDouble(*text) : std::nullopt;
  return number && *number > 0 ? *number : fallback;
}

// Unlike positiveNumber, this lets zero and negative offsets through.
double BrandRuntime::launchDiscOffsetY() const {
  const auto text = infoString("BrandLaunchDiscOffsetY");
  const auto number = text ? conversions::parseDouble(*text) : std::nullopt;
  return number.value_or(0);
}

BrandRuntime::Style BrandRuntime::style() const {
  const std::string raw = lowerASCII(infoString("BrandStyle").value_or(""));
  if (raw == "rings") return Style::rings;
  if (raw == "value") return Style::value;
  return Style::classic;
}

BrandRuntime::Navigation BrandRuntime::navigation() const {
  return lowerASCII(infoString("BrandNavigation").value_or("")) == "tabs" ? Navigation::tabs : Navigation::drawer;
}

std::string BrandRuntime::siteHost() const {
  std::string s = siteURL().value_or("");
  removeAll(s, "https://");
  removeAll(s, "http://");
  const std::size_t first = s.find_first_not_of('/');
  // Nothing but slashes, or no site at all, ends here, so the substr below has a valid start.
  if (first == std::string::npos) return "";
  const std::size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

std::string BrandRuntime::contactLines() const {
  std::vector<std::string> lines;
  if (auto email = supportEmail()) lines.push_back("\u2022 By email: " + *email);
  if (auto site = siteURL()) lines.push_back("\u2022 By visiting: " + *site);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<std::filesystem::path> BrandRuntime::sharedDirectory() const {
  return directory_->resolve(appGroup()).path;
}

std::optional<std::filesystem::path> BrandRuntime::groupContainerURL() const {
  if (isSandboxed()) return std::nullopt;  // no application-group containers on Linux
  return sharedDirectory();
}

// The directory is resolved on every call, but the store is created once and stays with the
// directory it was opened in. A null result from create is not remembered, so the next call tries
// again.
std::shared_ptr<SharedDefaults> BrandRuntime::defaults() const {
  if (isSandboxed()) return nullptr;  // no per-suite platform defaults on Linux
  const auto dir = sharedDirectory();
  if (!dir) return nullptr;
  std::lock_guard guard(storeLock_);
  if (!store_) store_ = SharedDefaults::create(*dir, appGroup());
  return store_;
}

// Returns 64 lower-case hexadecimal digits or an empty string. A valid bundle value wins over the
// built-in one; a malformed one is logged and falls back to it. Upper-case digits are rejected,
// not converted. It calls shared(), so it must not run while sharedLock is held.
std::string FleetConstants::configSealCertSHA256() {
  auto valid = [](std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  if (auto fromBundle = BrandRuntime::shared()->infoString(configSealCertKey)) {
    if (valid(*fromBundle)) return *fromBundle;
    SARN_LOG_WARN(kBrandLog, "ignoring \"{}\": not 64 lower-case hexadecimal digits", configSealCertKey);
  }
  constexpr std::string_view built = SARN_CONFIG_SEAL_CERT_SHA256;
  return valid(built) ? std::string(built) : std::string();
}

}  // namespace sarn::kit
