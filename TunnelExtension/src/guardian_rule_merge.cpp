// The user's host rules merged into the core's and the shared settings.
#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "guardian_json.hpp"

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <sarnsocket/text.hpp>

#include <charconv>
#include <utility>

namespace sarn::tunnel {
namespace {

using kit::GuardianMessage;
using namespace guardian_json;

}  // namespace

// Equal lists only move the stored time forward. Different lists are taken over unless their time
// is older than the local one, and a document without a readable time is accepted and dated now.
void GuardianWork::applyRulesDocument(const nlohmann::json& document) {
  auto current = nlohmann::json::parse(core().userRulesJSON(), nullptr, false);
  // Core rules that cannot be read count as an empty object, so the comparison below still has
  // something to work on.
  if (current.is_discarded() || !current.is_object()) current = nlohmann::json::object();
  const auto updated = document.is_object() ? document.find("updated") : document.end();
  const auto incoming = GuardianMessage::updatedSeconds(updated != document.end() ? &*updated : nullptr);
  const auto s = store();
  const double local = s ? s->doubleForKey(GuardianMessage::rulesUpdatedKey) : 0;
  if (GuardianMessage::sameLists(document, current)) {
    if (incoming && *incoming > local && s) s->setDouble(*incoming, GuardianMessage::rulesUpdatedKey);
    return;
  }
  // Only a strictly older document is refused: time 100 against a local 200 keeps ours, while
  // equal times let the incoming lists through.
  if (incoming && *incoming < local) {
    log("guardian: rules echo is older than this device's lists \u2014 kept ours");
    return;
  }
  // Only the allow and deny lists come from the document. The category mask is this device's own,
  // read from the store, so a categories_off in the document has no effect; a mask of 0 leaves the
  // key out.
  ojson rules{{"allow", textArray(ojson(document), "allow")}, {"deny", textArray(ojson(document), "deny")}};
  if (const auto mask = storedMask(s.get()); mask != 0) rules["categories_off"] = lowBits(mask);
  const auto text = compact(rules);
  if (!text) return;
  core().setUserRules(*text);
  if (!s) return;
  // The rules are read back from the core, so the store holds what the core has taken over and not
  // the text sent to it. Lists and time go in one call to stay together.
  s->setObjects({{std::string(GuardianMessage::rulesKey), kit::Object(core().userRulesJSON())},
                 {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(incoming.value_or(nowSeconds()))}});
}

void GuardianWork::singleRule(const std::string& message) {
  const auto parts = ruleParts(message);
  // A message without a prefix, a verdict and a host changes nothing and is not logged.
  if (parts.size() != 3) return;
  const std::string& verdict = parts[1];
  const std::string& host = parts[2];
  const auto s = store();
  const auto mask = storedMask(s.get());
  // setUserRule takes no category mask, so with a mask stored the whole document is rebuilt around
  // the new rule and set in one step.
  const std::string result = mask != 0 ? core().setUserRules(mergeUserRules(core().userRulesJSON(), verdict, host, mask))
                                       : core().setUserRule(host, verdict);
  log("guardian rule " + verdict + ": " + (result.starts_with("err") ? result : std::string("ok")));
  if (!s) return;
  s->setObjects({{std::string(GuardianMessage::rulesKey), kit::Object(core().userRulesJSON())},
                 {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(nowSeconds())}});
}

std::string GuardianWork::mergeUserRules(const std::string& rulesJSON, std::string_view verdict, std::string_view host,
                                         std::int64_t categoriesOff) {
  auto parsed = ojson::parse(rulesJSON, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) parsed = ojson::object();
  auto allow = textArray(parsed, "allow");
  auto deny = textArray(parsed, "deny");

  const std::string normalised = ss::text::normalize_host(host).value_or(std::string());

  const auto without = [&](const ojson& list) {
    ojson out = ojson::array();
    for (const auto& item : list)
      if (item.get_ref<const std::string&>() != normalised) out.push_back(item);
    return out;
  };
  // The host leaves both lists before it joins one, so it cannot stand in both or twice. With a
  // allowed and b denied, denying a gives an empty allow list and the deny list b, a. Another
  // verdict only removes the host.
  allow = without(allow);
  deny = without(deny);
  // A host with no normal form changes no list (the category mask still does).
  if (!normalised.empty() && verdict == GuardianMessage::allow) allow.push_back(normalised);
  if (!normalised.empty() && verdict == GuardianMessage::deny) deny.push_back(normalised);
  const ojson rules{{"allow", std::move(allow)}, {"deny", std::move(deny)}, {"categories_off", lowBits(categoriesOff)}};
  return compact(rules).value_or(rulesJSON);
}

// Splits at colons, skips empty fields and stops after two, so a host may hold colons itself:
// "rule:deny:::1" gives "rule", "deny" and "::1".
std::vector<std::string> GuardianWork::ruleParts(std::string_view message) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != ':') continue;
    if (i > start) parts.emplace_back(message.substr(start, i - start));
    start = i + 1;
    if (parts.size() == 2) break;  // the rest, colons included, is the host
  }
  if (start < message.size()) parts.emplace_back(message.substr(start));
  return parts;
}

// Gives 0 for text that is not a whole number, the same value as no category switched off.
// from_chars does not accept a plus sign, so it is taken off first; the digit check then keeps
// "+-5" from being read as -5.
std::int64_t GuardianWork::parseMask(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12x" and a value too large for 64 bits both give 0.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace sarn::tunnel
