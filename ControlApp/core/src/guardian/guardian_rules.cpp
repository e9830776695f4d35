/*
 * Reads and writes the user's allowed and denied hosts, kept as one JSON text in the shared
 * defaults, and words the reason for a block. A new rule is normalised, checked, written within
 * one store update and then announced by a notification. Rules that are missing, oversized or of
 * the wrong type read as empty lists, so readers have no error to handle.
 */
#include <sarnvpn/guardian/guardian_rules.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/notify_center.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace sarn::app {
namespace {

using kit::GuardianMessage;

// The readers and the writer stop here: a rules text this long is not the user's.
constexpr std::size_t kMaxRulesBytes = 8u << 20;

std::vector<std::string> hostList(const nlohmann::json& doc, std::string_view key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    // One entry that is not a string voids the whole list: ["a", 1] gives no hosts at all. The
    // other list is read separately and is not affected.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

UserRules rulesOf(const std::optional<platform::plist::Value>& value) {
  if (!value) return {};
  const auto text = kit::conversions::string(*value);
  // Only a stored text counts: a number reads as text through the conversion, which the
  // tunnel daemon and the filter would not do.
  if (!text || !value->is<std::string>()) return {};
  return parseUserRules(*text);
}

void erase(std::vector<std::string>& list, const std::string& host) { std::erase(list, host); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCategoryTitles{{
    {"rating_malicious", "Rated malicious"},
    {"domain", "Known bad site"},
    {"malware", "Malware"},
    {"phishing", "Phishing"},
    {"controller", "Controls infected devices"},
    {"orb", "Hijacked relay network"},
    {"scanner", "Scanner"},
    {"proxy", "Open proxy"},
    {"", "Blocked"},
}};

}  // namespace

// A host that cannot be normalised becomes an empty string, which isStorableRuleHost() then
// refuses.
std::string normalizeRuleHost(std::string_view host) { return ss::text::normalize_host(host).value_or(std::string()); }

bool isStorableRuleHost(std::string_view normalized) {
  if (normalized.empty() || normalized.size() > kMaxRuleHostBytes || !utf8::valid(normalized)) return false;
  return std::none_of(normalized.begin(), normalized.end(), [](char c) {
    // Without the cast, a lead byte such as C3 is negative where char is signed and would pass for
    // a control character.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

UserRules parseUserRules(std::string_view json) {
  // Tested before parsing, so an oversized text costs no parse.
  if (json.size() > kMaxRulesBytes) return {};
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return {};
  return {hostList(doc, "allow"), hostList(doc, "deny")};
}

UserRules userRules(kit::SharedDefaults* store) {
  if (!store) return {};
  return rulesOf(store->objectForKey(GuardianMessage::rulesKey));
}

bool setUserRule(kit::SharedDefaults* store, platform::NotifyCenter* notify, std::string_view host,
                 std::string_view verdict, platform::Date now) {
  const std::string h = normalizeRuleHost(host);
  // A refused host ends here, with nothing written and no notification.
  if (!isStorableRuleHost(h)) return false;
  if (store) {
    const std::string rulesKey(GuardianMessage::rulesKey);
    // The edit starts from the values handed to the callback, not from an earlier userRules()
    // result, which may be out of date by now.
    store->update({rulesKey}, [&](const kit::SharedDefaults::Current& current) -> std::optional<kit::SharedDefaults::Changes> {
      UserRules rules = rulesOf(current.at(rulesKey));
      // Taking the host out of both lists first means that it ends up in one list at most and is
      // there once. Denying an allowed host moves it; a verdict that is neither allow nor deny
      // just removes the rule.
      erase(rules.allow, h);
      erase(rules.deny, h);
      if (verdict == GuardianMessage::allow) rules.allow.push_back(h);
      else if (verdict == GuardianMessage::deny) rules.deny.push_back(h);
      // Every host is valid UTF-8 here or was read from JSON, so the dump cannot throw; the
      // replacement keeps a stray byte from ever turning a write into an exception.
      const std::string text = nlohmann::json{{"allow", rules.allow}, {"deny", rules.deny}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
      return kit::SharedDefaults::Changes{{rulesKey, kit::Object(text)},
                                          {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(now.unixSeconds())}};
    });
  }
  // Posted after the update, so that a listener reading the rules finds the new ones.
  if (notify) notify->post(firewall::notifications::protect);
  return true;
}

// Keeps "not set" apart from "off": a missing value or one that is not a bool gives nullopt, and
// the caller picks the default.
std::optional<bool> guardianEnabled(kit::SharedDefaults* store) {
  if (!store) return std::nullopt;
  const auto v = store->objectForKey(GuardianMessage::enabledKey);
  if (!v) return std::nullopt;
  if (const auto* b = v->get<bool>()) return *b;
  return std::nullopt;
}

std::string threatCategoryTitle(std::string_view key, const kit::Localizer& texts) {
  // A stored profile's name comes first, then the table, which ignores ASCII case, and last the
  // key itself made readable: "bad_host" becomes "Bad host". An empty key matches the table's last
  // entry unless a profile answers to it.
  if (auto profile = kit::GuardianProfileStore::profile(key)) return profile->name;
  const std::string lower = ss::text::ascii_lower_copy(key);
  for (const auto& [k, english] : kCategoryTitles)
    if (k == lower) return texts.localized(english, english);
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', ' ');
  if (!out.empty()) out[0] = ss::text::ascii_upper(out[0]);
  return out;
}

std::string guardianReasonText(std::uint64_t bits, std::string_view reason,
                               const std::map<std::string, int>& categories, const kit::Localizer& texts) {
  if (bits == 0) return threatCategoryTitle(reason, texts);
  // The map walks keys in byte order, so a stable sort by bit leaves the smaller key first.
  std::vector<std::pair<std::string, int>> ordered(categories.begin(), categories.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // The lowest set bit that has a category wins: bits 10 (binary 1010) with "malware" at 3 and
  // "proxy" at 1 gives "proxy". The range test must come before the shift, which is undefined for
  // a negative count or one of 64 and more.
  for (const auto& [key, bit] : ordered)
    if (bit >= 0 && bit <= 63 && (bits >> bit) & 1u) return threatCategoryTitle(key, texts);
  // Bits are set, but no category owns one of them, so the plain reason is used as if there were
  // none.
  return threatCategoryTitle(reason, texts);
}

}  // namespace sarn::app
