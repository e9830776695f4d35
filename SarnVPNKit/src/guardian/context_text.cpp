/*
 * Turns what is known about a host into display text: a reason in the user's language, a line
 * saying who runs it, and its reverse DNS name. The constructor merges a context with a score, the
 * context winning field by field, and hands the reason to localizedReason, which tries translation
 * keys from reasonKeyCandidates before falling back to English. sentence then joins reason and
 * owner. record does a similar merge but keeps the raw fields, so its result carries no translated
 * text.
 */
#include <SarnVPNKit/guardian/context_text.hpp>

#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <algorithm>

namespace sarn::kit {
namespace {

constexpr std::string_view kReasonKeyPrefix = "guardian_reason_";
// Stands for "no translation", as a lookup's default value.
constexpr std::string_view kMissing = "\x01";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte letter counts
// once.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Lookup is by the exact English wording, including case, so a changed label simply stops matching
// and the English text is shown. The table is built on first use and lives until the process ends,
// which keeps the returned reference valid.
const std::map<std::string, std::string, std::less<>>& GuardianContextText::reasonKeyByEnglish() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"Controls infected devices", "controller"},
      {"Malware host", "malware"},
      {"Certificate authority no longer trusted", "distrusted_ca"},
      {"Phishing", "phishing"},
      {"Relay box used by threat groups", "orb"},
      {"Rated malicious", "rating_malicious"},
      {"Malware sinkhole", "sinkhole"},
      {"Offensive security tool", "ost"},
      {"One of this site's certificate authorities is no longer trusted", "distrusted_ca_partial"},
      {"Scans the internet", "scanner"},
      {"High-risk hosting provider", "risknet"},
      {"Rated malicious, shared infrastructure", "rating_malicious_demoted"},
      {"Honeypot", "honeypot"},
      {"Tor node", "tor"},
      {"Open proxy", "proxy"},
      {"Peer-to-peer node", "p2p"},
      {"Rated suspicious", "rating_suspicious"},
      {"VPN endpoint", "vpn"},
      {"Industrial control system", "ics"},
      {"Home or office router", "router"},
      {"Internet of Things device", "iot"},
      {"Network storage device", "nas"},
      {"Remote management tool", "rmm"},
      {"Open DNS resolver", "openresolvers"},
      {"Blockchain node", "blockchain"},
      {"Shared web host", "shared_host"},
      {"Unallocated address space", "bogon"},
      {"Cloud hosting", "cloud"},
      {"AI service", "gen_ai"},
      {"Tarpit", "tarpit"},
      {"Content delivery network", "cdn"},
      {"Major website", "top_site"},
      {"Messaging service", "messaging"},
      {"Mobile network", "mobile"},
      {"Home internet provider", "residential"},
      {"Satellite internet", "satellite"},
      {"Known host", "other"},
  };
  return table;
}

// Candidates run from most to least specific: the whole normalized key, the key without its
// affixes, then the stem found through the English text. "Known-Malware-Host" gives
// "known_malware_host" and then "malware". Empty and repeated stems are skipped.
std::vector<std::string> GuardianContextText::reasonKeyCandidates(const std::optional<std::string>& key,
                                                                  const std::optional<std::string>& english) {
  std::vector<std::string> out;
  auto add = [&](std::string stem) {
    if (!stem.empty() && std::find(out.begin(), out.end(), stem) == out.end()) out.push_back(std::move(stem));
  };
  if (key) {
    std::string normal = ss::text::ascii_lower_copy(*key);
    std::replace(normal.begin(), normal.end(), '-', '_');
    std::replace(normal.begin(), normal.end(), ' ', '_');
    // Passed as a copy, because the view taken next points into normal.
    add(normal);
    std::string_view stem = normal;
    if (stem.starts_with("known_")) stem.remove_prefix(6);
    if (stem.starts_with("listed_")) stem.remove_prefix(7);
    // Each suffix is tried once, in this order, so "x_ip_host" loses both endings while
    // "x_host_ip" loses just "_ip". The name "shared_host" stays whole because that is its table
    // stem.
    for (std::string_view suffix : {"_host", "_site", "_server", "_ip"})
      if (stem.ends_with(suffix) && stem != "shared_host") stem.remove_suffix(suffix.size());
    add(std::string(stem));
  }
  if (english) {
    const auto& table = reasonKeyByEnglish();
    if (const auto it = table.find(*english); it != table.end()) add(it->second);
  }
  return out;
}

std::optional<std::string> GuardianContextText::localizedReason(const std::optional<std::string>& key,
                                                       const std::optional<std::string>& english,
                                                       const Localizer& localizer) {
  std::optional<std::string> text;
  if (english) {
    const auto trimmed = sarn::utf8::trim_space(*english);
    if (!trimmed.empty()) text = std::string(trimmed);
  }
  // English users get the supplied text as it stands. Without any text the lookup still runs,
  // since the key alone may have a translation.
  if (text && localizer.language().starts_with("en")) return text;
  for (const auto& stem : reasonKeyCandidates(key, text)) {
    const std::string* found = localizer.text(std::string(kReasonKeyPrefix) + stem);
    if (found && *found != kMissing) return *found;
  }
  return text;
}

std::optional<std::string> GuardianContextText::country(const std::optional<std::string>& code,
                                                        const Localizer& localizer) {
  // The length test counts characters rather than bytes and runs before the region lookup: "de"
  // goes on as "DE", while "DEU" gives no country.
  if (!code) return std::nullopt;
  const std::string upper = ss::text::ascii_upper_copy(*code);
  if (codePoints(upper) != 2) return std::nullopt;
  return localizer.regionName(upper);
}

GuardianContextText::GuardianContextText(const GuardianContext* ctx, const GuardianScore* score,
                                         const std::optional<std::string>& cc, const Localizer& localizer) {
  // A context passed in replaces the score's own one as a whole; the two are not mixed. The
  // score's plain fields fill just those values that the chosen context leaves unset.
  const GuardianContext* context = ctx ? ctx : (score && score->ctx ? &*score->ctx : nullptr);
  std::optional<std::string> english = context ? context->reason : std::nullopt;
  if (!english && score) english = score->label;
  reason = GuardianContextText::localizedReason(context ? context->reasonKey : std::nullopt, english, localizer);

  std::optional<std::string> org = context ? context->org : std::nullopt;
  // The service name stands in for the owner when neither the context nor the score has an
  // organization.
  if (!org && score) org = score->org ? score->org : score->service;
  std::optional<std::string> code = context ? context->cc : std::nullopt;
  if (!code && score) code = score->cc;
  if (!code) code = cc;

  std::vector<std::string> parts;
  if (org && !org->empty()) parts.push_back(*org);
  if (context && context->asn && *context->asn > 0) parts.push_back("AS" + std::to_string(*context->asn));
  if (auto name = country(code, localizer)) parts.push_back(std::move(*name));
  // who stays unset when no part is known, so sentence can tell that from a line to show. With
  // owner "Example Net", number 64500 and no country, the line has two parts joined by a middle
  // dot.
  if (!parts.empty()) {
    std::string line = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) line += " \u00B7 " + parts[i];
    who = std::move(line);
  }
  if (context) rdns = context->rdns;
}

std::string GuardianContextText::sentence() const {
  std::string out;
  if (reason) {
    out = *reason;
    // The full stop is added only where the reason lacks one: "Phishing" with owner "AS64500"
    // reads "Phishing. AS64500".
    if (!out.ends_with('.')) out += '.';
  }
  if (who) {
    if (!out.empty()) out += ' ';
    out += *who;
  }
  return out;
}

std::optional<GuardianContext> GuardianContext::record(const GuardianScore* score, const std::optional<std::string>& cc) {
  // Works on a copy, so the score's own context is not changed by the filling below.
  GuardianContext out = score && score->ctx ? *score->ctx : GuardianContext{};
  if (!out.org && score) out.org = score->org ? score->org : score->service;
  if (!out.cc && score && score->cc) out.cc = ss::text::ascii_upper_copy(*score->cc);
  // The caller's country code is the last resort and is stored as given, while the score's code
  // above is upper-cased.
  if (!out.cc) out.cc = cc;
  if (!out.reason && score) out.reason = score->label;
  // A record with nothing in it is reported as absent, so callers need not test for blank ones.
  if (out.isEmpty()) return std::nullopt;
  return out;
}

}  // namespace sarn::kit
