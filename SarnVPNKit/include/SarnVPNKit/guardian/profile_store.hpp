// Everything kept about protection profiles: which are on, the last catalogue, the user's custom
// lists (in the settings store) and the downloaded bodies with their fetch metadata (in
// "guardian-profiles" in the shared directory). The app fetches and verifies bodies; the tunnel
// daemon reads them. Nothing is held in memory, so both processes see each other's writes.
#pragma once

#include <SarnVPNKit/guardian/profile.hpp>
#include <platform/date.hpp>
#include <platform/http_session.hpp>
#include <platform/shared_file.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

// Single-member gzip files (RFC 1952) of profile bodies, with their own header parser.
struct GuardianGzip {
  // More output than this gives none (the geo map's limit).
  static constexpr std::size_t maxOutput = std::size_t{64} << 20;

  // At least 19 bytes beginning 1F 8B.
  static bool isGzip(std::string_view bytes);
  // The inflated bytes; none for a bad header, header fields running into the trailer, a broken
  // or truncated stream, or more than `limit` bytes of output. The trailer is not checked.
  static std::optional<std::string> inflate(std::string_view bytes, std::size_t limit = maxOutput);
};

struct GuardianProfileStore {
  struct Meta {
    std::optional<std::string> etag;
    platform::Date fetchedAt;
    friend bool operator==(const Meta&, const Meta&) = default;
  };
  using MetaMap = std::map<std::string, Meta, std::less<>>;
  enum class FetchError { offline, badSignature, failed };

  static constexpr std::string_view enabledKey = "guardianProfilesOn";
  static constexpr std::string_view catalogueKey = "guardianProfileCatalogue";
  static constexpr std::string_view customKey = "guardianProfilesCustom";
  static constexpr std::string_view metaKey = "guardianProfileMeta";
  static constexpr std::string_view errorsKey = "guardianProfileErrors";
  static constexpr std::string_view directoryName = "guardian-profiles";
  // The verifying key: this bundle key, else the build's SARN_PROFILE_SIGNING_KEY (64 hex digits).
  static constexpr std::string_view signingKeyKey = "SarnProfileSigningKey";
  static constexpr std::size_t customCap = 20000;
  // A longer body file reads as absent; a longer reply is a failed fetch.
  static constexpr std::size_t maxBodyBytes = std::size_t{64} << 20;
  static constexpr double freshSeconds = 86400;

  // Settings. Without a settings store reads are empty and writes are dropped; stored values that
  // do not decode read as empty.
  static std::set<std::string> enabled();
  static void setEnabled(const std::set<std::string>& ids);  // stored sorted
  // Reads the set afresh and stores what `change` made of it, under the settings store's lock, so
  // two writers changing different ids at once both keep their change. False when nothing could
  // be written (no store, no lock).
  static bool updateEnabled(const std::function<void(std::set<std::string>&)>& change);
  // The tunnel's last load error for one list ("guardianProfileErrors"); none when the key is
  // missing, is not a dictionary, or holds any value that is not text.
  static std::optional<std::string> loadError(std::string_view id);
  static std::optional<GuardianProfileCatalogue> catalogue();
  static void setCatalogue(const std::optional<GuardianProfileCatalogue>& catalogue);  // none removes the key
  static std::vector<GuardianProfile> custom();
  static void setCustom(const std::vector<GuardianProfile>& lists);
  // Empty when any entry lacks "fetchedAt".
  static MetaMap meta();
  static void setMeta(const MetaMap& map);

  // The catalogue's profiles without spaces, then the custom lists.
  static std::vector<GuardianProfile> all();
  static std::optional<GuardianProfile> profile(std::string_view id);
  static std::optional<std::string> name(std::string_view id);
  // For each enabled "country:" identifier, the rest upper-cased.
  static std::set<std::string> selectedCountries();

  // The profile directory, created 02770 when `create` and missing; none without a shared directory.
  static std::optional<platform::SharedFiles> directory(bool create);
  // The body file's name: every character (as a reader sees it) that is not a letter or digit in
  // the Unicode sense, "-" or "_" becomes one "_", then ".body". The filter reads the files by it too.
  static std::string fileName(std::string_view id);
  static bool hasBody(std::string_view id);
  // The body file's bytes as stored; none when missing, unreadable or over maxBodyBytes.
  static std::optional<std::string> bodyData(std::string_view id);
  // The body inflated when gzip, as UTF-8 text; none when missing, not inflatable or not UTF-8.
  static std::optional<std::string> bodyText(std::string_view id);
  // Deletes the body file and its metadata.
  static void removeBody(std::string_view id);

  // https://<scoring host>/sarnshield/v1/profiles, and that plus "/" and the identifier as one
  // path segment: what a segment may hold stays (":" too), the rest is percent-encoded ("/" too,
  // and "." or ".." alone, so an identifier cannot change the path).
  static std::string catalogueURL();
  static std::string bodyURL(std::string_view id);

  // The configured verifying key, hex; empty without one.
  static std::string publicKeyHex();
  // Ed25519 over the bytes as received; the signature is 64 bytes as hex or padded Base64, with
  // spaces and tabs around it allowed. False for anything else, or without a valid key.
  static bool verify(std::string_view body, std::string_view signature);
  static bool verify(std::string_view body, std::string_view signature, std::string_view publicKeyHex);

  // GET of the catalogue; stored and returned when it is a 200 that decodes, else none and the
  // stored one stays.
  static std::optional<GuardianProfileCatalogue> fetchCatalogue(const platform::HttpClient& session);
  // Fetches one body unless a fresh one is stored (or `force`), conditionally on its entity tag;
  // none on success. A failure changes nothing.
  static std::optional<FetchError> fetchBody(std::string_view id, const platform::HttpClient& session, bool force,
                                             platform::Date now = platform::Date::now());

  // Host names in pasted text (host lists, hosts files, URLs), in first-seen order, at most customCap.
  // A name of Unicode letters is given in its IDNA ASCII form ("xn--…"), as block lists hold names.
  static std::vector<std::string> parseCustom(std::string_view text);
  // A new enabled custom list of these hosts, its body written; none, with nothing stored, when the
  // body cannot be written (a list switched on without its body would block nothing).
  static std::optional<GuardianProfile> addCustom(std::string_view name, const std::vector<std::string>& hosts);
  static void removeCustom(std::string_view id);
};

}  // namespace sarn::kit
