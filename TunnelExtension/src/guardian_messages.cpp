// The Guardian messages the app sends the tunnel, and the snapshot and flows it answers with.
#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "guardian_json.hpp"

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/notifier.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>

#include <algorithm>
#include <utility>

namespace sarn::tunnel {
namespace {

using kit::GuardianMessage;
using namespace guardian_json;
// The colon keeps the rule commands apart: "guardian-rules:" does not start with "guardian-rule:".
constexpr std::string_view kRulePrefix = "guardian-rule:";
constexpr std::string_view kRulesPrefix = "guardian-rules:";
constexpr std::string_view kEnabledPrefix = "guardian-enabled:";
constexpr std::string_view kCategoriesPrefix = "guardian-categories:";
constexpr std::string_view kEmptyAutoRules = R"({"rules":[]})";

// std::includes needs both ranges sorted, which std::set gives. An empty part is a subset of
// anything, so a pass that found no hosts saves nothing.
bool subset(const std::set<std::string>& part, const std::set<std::string>& whole) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

}  // namespace

// Unknown messages count as snapshot-only too. A new command must be listed here as well as in the
// dispatch, or the replying overload answers with a snapshot and never runs it.
bool GuardianWork::answeredWithSnapshotOnly(std::string_view message) {
  for (const std::string_view command : {GuardianMessage::flows, GuardianMessage::flowsClear, GuardianMessage::profilesSync,
                                         GuardianMessage::scoreNow, GuardianMessage::notes})
    if (message == command) return false;
  for (const std::string_view prefix : {kRulePrefix, kRulesPrefix, kEnabledPrefix, kCategoriesPrefix})
    if (message.starts_with(prefix)) return false;
  return true;
}

// The count is the size of a set of hosts, so a host seen again adds nothing: with a and b known,
// hiding b and c makes eventsHidden 3. This changes session_, so it belongs on the queue, where
// snapshotText() is run.
kit::GuardianSnapshot GuardianWork::sanitizedSnapshot() {
  const auto fp = kit::FirstParty::current();
  auto [clean, hidden] = fp->sanitize(core().guardianSnapshot());
  if (!subset(hidden, session_.fpHiddenHosts)) {
    const auto before = session_.fpStats;
    session_.fpHiddenHosts.insert(hidden.begin(), hidden.end());
    session_.fpStats.eventsHidden = static_cast<std::int64_t>(session_.fpHiddenHosts.size());
    saveStatsIfChanged(before);
  }
  const auto& g = session_.gSession;
  clean.capsAcknowledged = g.capsAcknowledged;
  clean.protectionEnabled = g.protectionEnabled;
  clean.protectionListVersion = g.protectionListVersion;
  clean.protectionFeedDate = g.protectionFeedDate;
  return clean;
}

// The given text comes back unchanged when it does not parse, when nothing was cleared, or when
// the cleaned flows cannot be encoded. Otherwise the hosts are added to a set, as for the
// snapshot, and flowsCleared is its size.
std::string GuardianWork::sanitizeFlows(const std::string& flowsJSON) {
  const auto flows = kit::GuardianFlows::fromJSONText(flowsJSON);
  if (!flows) return flowsJSON;
  const auto fp = kit::FirstParty::current();
  const auto [clean, cleared] = fp->sanitize(*flows);
  if (cleared == 0) return flowsJSON;
  const auto encoded = compact(clean.toJSON());
  if (!encoded) return flowsJSON;
  std::set<std::string> hosts;
  for (const auto& flow : flows->flows)
    if ((flow.blocked > 0 || flow.unusual) && fp->matches(flow.host)) hosts.insert(flow.host);
  if (!subset(hosts, session_.fpClearedHosts)) {
    const auto before = session_.fpStats;
    session_.fpClearedHosts.insert(hosts.begin(), hosts.end());
    session_.fpStats.flowsCleared = static_cast<std::int64_t>(session_.fpClearedHosts.size());
    saveStatsIfChanged(before);
  }
  return *encoded;
}

std::string GuardianWork::flowsReply() { return sanitizeFlows(core().flowsJSON()); }

// Waits for the queue, so it must be called from outside it.
std::optional<std::string> GuardianWork::snapshotReply() {
  auto* q = queue();
  if (!q) return std::nullopt;
  return q->sync([this] { return snapshotText(); });
}

std::optional<std::string> GuardianWork::snapshotText() {
  // Encoded on the queue: the snapshot never leaves it, only its text.
  drainControlNotes();
  return sanitizedSnapshot().toJSONText();
}

// Commands run through the other overload and reply on the calling thread, which waits for them. A
// plain snapshot request returns at once and replies from the queue; its weak pointer does not
// keep this object alive, and the reply is then empty if the object is gone.
void GuardianWork::handleGuardianMessage(const std::string& message,
                                         std::function<void(std::optional<std::string>)> reply) {
  auto* q = queue();
  if (!q) {
    reply(std::nullopt);
    return;
  }
  if (!answeredWithSnapshotOnly(message)) {
    reply(handleGuardianMessage(message));
    return;
  }
  q->async([weak = weak_from_this(), reply = std::move(reply)] {
    auto self = weak.lock();
    reply(self ? self->snapshotText() : std::nullopt);
  });
}

// Each step enters the queue by itself, so this must not be called on it. Rule, switch and
// category commands fall through to the final snapshot, which is built after their change. A rules
// document that does not parse is ignored but still answered.
std::optional<std::string> GuardianWork::handleGuardianMessage(const std::string& message) {
  auto* q = queue();
  if (!q) return std::nullopt;
  if (message == GuardianMessage::flows) return q->sync([this] { return flowsReply(); });
  if (message == GuardianMessage::flowsClear) {
    // One queue item, so other work on the queue cannot run between clearing the flows and
    // emptying the automatic rules.
    return q->sync([this] {
      core().clearFlows();
      kit::GuardianScoreCache::clear();
      kit::GuardianNotifier::shared().clear();
      core().setAutoRules(kEmptyAutoRules);
      return flowsReply();
    });
  }
  if (message == GuardianMessage::profilesSync) {
    // The reply maps the identifier of each refused profile to the core's answer; with none
    // refused it is "{}".
    return q->sync([this]() -> std::optional<std::string> {
      const auto refused = core().syncProfiles(isGuardianOn());
      applyAutoRules();
      nlohmann::json map = nlohmann::json::object();
      for (const auto& [id, reply] : refused) map[id] = reply;
      return compact(map);
    });
  }
  if (message == GuardianMessage::scoreNow) {
    // The queue is serial: the pass has started its request before the reply is built.
    q->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->scorePass();
    });
    return q->sync([this] { return flowsReply(); });
  }
  if (message == GuardianMessage::notes) {
    // Notes are handed out once: they are moved into the reply and the list is emptied, so a
    // second request returns "[]" unless new ones came in.
    return q->sync([this] {
      drainControlNotes();
      ojson notes = ojson::array();
      for (auto& note : session_.pendingNotes) notes.push_back(std::move(note));
      session_.pendingNotes.clear();
      return compact(notes).value_or("[]");
    });
  }
  if (message.starts_with(kRulePrefix)) {
    singleRule(message);
  } else if (message.starts_with(kRulesPrefix)) {
    const auto document = nlohmann::json::parse(std::string_view(message).substr(kRulesPrefix.size()), nullptr, false);
    if (!document.is_discarded() && document.is_object()) q->sync([&] { applyRulesDocument(document); });
  } else if (message.starts_with(kEnabledPrefix)) {
    guardianSwitch(message);
  } else if (message.starts_with(kCategoriesPrefix)) {
    categoryMask(message);
  }
  return snapshotReply();
}

// Only a message ending in ":1" switches on; any other ending switches off. Without a queue the
// choice is still stored, but profiles, rules and scoring are left as they are.
void GuardianWork::guardianSwitch(const std::string& message) {
  const bool on = message.ends_with(":1");
  if (const auto s = store()) s->setBool(on, GuardianMessage::enabledKey);
  // The core's blocking stays on: the switch acts through profiles, automatic rules and scoring.
  core().setBlockingEnabled(true);
  auto* q = queue();
  if (!q) return;
  q->sync([this, on] {
    // Profiles need both the switch and the score setting: with the switch on and scoring
    // disabled, syncProfiles() gets false.
    core().syncProfiles(on && kit::GuardianScoreSettings::current().enabled);
    applyAutoRules();
    if (on) scorePass();
  });
}

// The mask and its update time go to the store in one call. Without a store the core still gets
// the mask.
void GuardianWork::categoryMask(const std::string& message) {
  const auto mask = parseMask(std::string_view(message).substr(kCategoriesPrefix.size()));
  if (const auto s = store())
    s->setObjects({{std::string(GuardianMessage::categoriesOffKey), kit::Object(mask)},
                   {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(nowSeconds())}});
  core().setCategoriesOff(mask);
}

}  // namespace sarn::tunnel
