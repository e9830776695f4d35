#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/strand_timer.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/notifier.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace sarn::tunnel {

bool isGuardianOn() {
  if (!kit::GuardianScoreSettings::current().enabled) return false;
  const auto store = kit::BrandRuntime::shared()->defaults();
  if (!store || !store->objectForKey(kit::GuardianMessage::enabledKey)) return true;
  return store->boolForKey(kit::GuardianMessage::enabledKey);
}

std::shared_ptr<GuardianWork> GuardianWork::create(Options options) {
  return std::shared_ptr<GuardianWork>(new GuardianWork(std::move(options)));
}

GuardianWork::GuardianWork(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  if (!options_.passes) options_.passes = std::make_shared<GuardianPasses>();
}

GuardianWork::~GuardianWork() { cancelTimers(); }

void GuardianWork::attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider) { provider_ = std::move(provider); }

SerialQueue* GuardianWork::queue() const {
  auto p = provider();
  return p ? &p->guardianQueue() : nullptr;
}

std::shared_ptr<kit::SharedDefaults> GuardianWork::store() const {
  auto p = provider();
  return p && p->environment().brand ? p->environment().brand->defaults() : nullptr;
}

void GuardianWork::log(std::string_view message) const {
  if (auto p = provider()) p->log(message);
}

double GuardianWork::nowSeconds() const {
  auto p = provider();
  const auto now = p ? p->environment().clock() : systemNow();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

void GuardianWork::saveStatsIfChanged(const kit::FirstPartyStats& before) {
  if (session_.fpStats == before) return;
  if (auto s = store()) session_.fpStats.save(s.get());
}

namespace {

using kit::GuardianMessage;
using ojson = nlohmann::ordered_json;
constexpr std::string_view kCursorKey = "ctlCursor";
constexpr std::string_view kRulePrefix = "guardian-rule:";
constexpr std::string_view kRulesPrefix = "guardian-rules:";
constexpr std::string_view kEnabledPrefix = "guardian-enabled:";
constexpr std::string_view kCategoriesPrefix = "guardian-categories:";
constexpr std::string_view kEmptyAutoRules = R"({"rules":[]})";

kit::SarnSocketClient& core() { return kit::SarnSocketClient::shared(); }

std::int64_t lowBits(std::int64_t mask) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(mask) & 0xFFFF); }

std::int64_t storedMask(kit::SharedDefaults* store) {
  return store ? store->integerForKey(GuardianMessage::categoriesOffKey) : 0;
}

// An array whose members are all texts, else empty.
template <typename Json>
Json textArray(const Json& document, std::string_view key) {
  if (!document.is_object()) return Json::array();
  const auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return Json::array();
  for (const auto& item : *it)
    if (!item.is_string()) return Json::array();
  return *it;
}

// The text as a JSON array of objects; none when it is anything else.
std::optional<ojson> noteArray(const std::string& text) {
  auto parsed = ojson::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  for (const auto& note : parsed)
    if (!note.is_object()) return std::nullopt;
  return parsed;
}

const ojson& payloadOf(const ojson& note) {
  static const ojson empty = ojson::object();
  const auto it = note.find("payload");
  return it != note.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> typeOf(const ojson& note) {
  const auto it = note.find("type");
  if (it == note.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolMember(const ojson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template <typename Json>
std::optional<std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void storeCursor(kit::SharedDefaults* store, const ojson& payload) {
  if (!store) return;
  if (auto text = compact(payload)) store->setObject(kit::Object(std::move(*text)), kCursorKey);
}

}  // namespace

bool GuardianWork::answeredWithSnapshotOnly(std::string_view message) {
  for (const std::string_view command : {GuardianMessage::flows, GuardianMessage::flowsClear, GuardianMessage::profilesSync,
                                         GuardianMessage::scoreNow, GuardianMessage::notes})
    if (message == command) return false;
  for (const std::string_view prefix : {kRulePrefix, kRulesPrefix, kEnabledPrefix, kCategoriesPrefix})
    if (message.starts_with(prefix)) return false;
  return true;
}

namespace {

bool subset(const std::set<std::string>& part, const std::set<std::string>& whole) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

}  // namespace

void GuardianWork::resetGuardianSession() {
  drainLeftoverNotes();
  session_ = GuardianSession{};  // counters at 0, "since" now
}

void GuardianWork::loadGuardianState() {
  const auto s = store();
  if (s) {
    if (const auto rules = s->stringForKey(GuardianMessage::rulesKey); rules && !rules->empty()) core().setUserRules(*rules);
  }
  if (const auto mask = storedMask(s.get()); mask != 0) core().setCategoriesOff(mask);
  core().setBlockingEnabled(true);
  auto* q = queue();
  if (!q) return;
  q->sync([this] {
    const auto refused = core().syncProfiles(isGuardianOn());
    if (!refused.empty()) log("guardian profiles: " + std::to_string(refused.size()) + " refused");
    applyAutoRules();
  });
}

void GuardianWork::startTimers() {
  startNotesTimer();
  auto* q = queue();
  if (!q) return;
  q->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->timerMutex_);
      if (self->cancelled_) return;
    }
    self->options_.passes->startScoreTimer(*self);
  });
}

void GuardianWork::startNotesTimer() {
  auto* q = queue();
  if (!q) return;
  std::lock_guard lock(timerMutex_);
  if (cancelled_) return;
  if (auto old = std::exchange(notesTimer_, nullptr)) old->cancel();
  notesTimer_ = StrandTimer::start(q->strand(), options_.clock, options_.timing.notesFirst, options_.timing.notesPeriod,
                                   [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->drainControlNotes();
                                   });
}

void GuardianWork::cancelTimers() {
  std::shared_ptr<StrandTimer> timer;
  {
    std::lock_guard lock(timerMutex_);
    cancelled_ = true;
    timer = std::move(notesTimer_);
  }
  if (timer) timer->cancel();
}

void GuardianWork::finishGuardian() {
  if (auto timer = std::exchange(passState_.scoreTimer, nullptr)) timer->cancel();
  options_.passes->stop(*this);
  drainLeftoverNotes();
}

void GuardianWork::drainControlNotes() {
  const std::string text = core().drainNotesJSON();
  if (text != "[]") {
    if (const auto notes = noteArray(text)) {
      for (const auto& note : *notes) {
        const auto& payload = payloadOf(note);
        const auto type = typeOf(note);
        auto& g = session_.gSession;
        if (type == "caps") {
          g.capsAcknowledged = boolMember(payload, "acked").value_or(false);
          if (!*g.capsAcknowledged) {
            g.protectionEnabled.reset();
            g.protectionListVersion.reset();
            g.protectionFeedDate.reset();
          }
        } else if (type == "cursor") {
          storeCursor(store().get(), payload);
        } else if (type == "protection") {
          g.protectionEnabled = boolMember(payload, "enabled").value_or(false);
          const auto version = payload.find("list_version");
          if (version == payload.end() || version->is_null()) {
            g.protectionListVersion.reset();
          } else if (version->is_string()) {
            g.protectionListVersion = version->get<std::string>();
          } else {
            g.protectionListVersion = compact(*version);
          }
          const auto feed = payload.find("feed_date");
          g.protectionFeedDate =
              feed != payload.end() && feed->is_string() ? std::optional(feed->get<std::string>()) : std::nullopt;
        } else if (type == "rules") {
          applyRulesDocument(nlohmann::json(payload));
        } else {
          session_.pendingNotes.push_back(note);
          while (session_.pendingNotes.size() > kPendingNotesKept) session_.pendingNotes.pop_front();
        }
      }
    }
  }
  publishWidgetState(kit::WidgetTunnelState::Phase::on);
  postFlowAlerts();
}

void GuardianWork::drainLeftoverNotes() {
  const std::string text = core().drainNotesJSON();
  if (text == "[]") return;
  const auto notes = noteArray(text);
  if (!notes) return;
  const auto s = store();
  for (const auto& note : *notes) {
    if (typeOf(note) != "cursor") continue;
    const auto payload = note.find("payload");
    if (payload != note.end() && payload->is_object()) storeCursor(s.get(), *payload);
  }
  log("guardian: discarded " + std::to_string(notes->size()) + " note(s) from the previous session");
}

void GuardianWork::applyRulesDocument(const nlohmann::json& document) {
  auto current = nlohmann::json::parse(core().userRulesJSON(), nullptr, false);
  if (current.is_discarded() || !current.is_object()) current = nlohmann::json::object();
  const auto updated = document.is_object() ? document.find("updated") : document.end();
  const auto incoming = GuardianMessage::updatedSeconds(updated != document.end() ? &*updated : nullptr);
  const auto s = store();
  const double local = s ? s->doubleForKey(GuardianMessage::rulesUpdatedKey) : 0;
  if (GuardianMessage::sameLists(document, current)) {
    if (incoming && *incoming > local && s) s->setDouble(*incoming, GuardianMessage::rulesUpdatedKey);
    return;
  }
  if (incoming && *incoming < local) {
    log("guardian: rules echo is older than this device's lists \u2014 kept ours");
    return;
  }
  ojson rules{{"allow", textArray(ojson(document), "allow")}, {"deny", textArray(ojson(document), "deny")}};
  if (const auto mask = storedMask(s.get()); mask != 0) rules["categories_off"] = lowBits(mask);
  const auto text = compact(rules);
  if (!text) return;
  core().setUserRules(*text);
  if (!s) return;
  s->setObjects({{std::string(GuardianMessage::rulesKey), kit::Object(core().userRulesJSON())},
                 {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(incoming.value_or(nowSeconds()))}});
}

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

std::optional<std::string> GuardianWork::handleGuardianMessage(const std::string& message) {
  auto* q = queue();
  if (!q) return std::nullopt;
  if (message == GuardianMessage::flows) return q->sync([this] { return flowsReply(); });
  if (message == GuardianMessage::flowsClear) {
    return q->sync([this] {
      core().clearFlows();
      kit::GuardianScoreCache::clear();
      kit::GuardianNotifier::shared().clear();
      core().setAutoRules(kEmptyAutoRules);
      return flowsReply();
    });
  }
  if (message == GuardianMessage::profilesSync) {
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

void GuardianWork::singleRule(const std::string& message) {
  const auto parts = ruleParts(message);
  if (parts.size() != 3) return;
  const std::string& verdict = parts[1];
  const std::string& host = parts[2];
  const auto s = store();
  const auto mask = storedMask(s.get());
  const std::string result = mask != 0 ? core().setUserRules(mergeUserRules(core().userRulesJSON(), verdict, host, mask))
                                       : core().setUserRule(host, verdict);
  log("guardian rule " + verdict + ": " + (result.starts_with("err") ? result : std::string("ok")));
  if (!s) return;
  s->setObjects({{std::string(GuardianMessage::rulesKey), kit::Object(core().userRulesJSON())},
                 {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(nowSeconds())}});
}

void GuardianWork::guardianSwitch(const std::string& message) {
  const bool on = message.ends_with(":1");
  if (const auto s = store()) s->setBool(on, GuardianMessage::enabledKey);
  // The core's blocking stays on: the switch acts through profiles, automatic rules and scoring.
  core().setBlockingEnabled(true);
  auto* q = queue();
  if (!q) return;
  q->sync([this, on] {
    core().syncProfiles(on && kit::GuardianScoreSettings::current().enabled);
    applyAutoRules();
    if (on) scorePass();
  });
}

void GuardianWork::categoryMask(const std::string& message) {
  const auto mask = parseMask(std::string_view(message).substr(kCategoriesPrefix.size()));
  if (const auto s = store())
    s->setObjects({{std::string(GuardianMessage::categoriesOffKey), kit::Object(mask)},
                   {std::string(GuardianMessage::rulesUpdatedKey), kit::Object(nowSeconds())}});
  core().setCategoriesOff(mask);
}

void GuardianWork::applyAutoRules() { options_.passes->applyAutoRules(*this); }
void GuardianWork::scorePass() { options_.passes->scorePass(*this); }
void GuardianWork::publishWidgetState(kit::WidgetTunnelState::Phase phase) {
  options_.passes->publishWidgetState(*this, phase);
}
void GuardianWork::postFlowAlerts() { options_.passes->postFlowAlerts(*this); }

std::string GuardianWork::mergeUserRules(const std::string& rulesJSON, std::string_view verdict, std::string_view host,
                                         std::int64_t categoriesOff) {
  auto parsed = ojson::parse(rulesJSON, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) parsed = ojson::object();
  auto allow = textArray(parsed, "allow");
  auto deny = textArray(parsed, "deny");

  std::string name = ss::text::unicode_lower(utf8::trim_space(host));
  std::string_view view = name;
  while (view.starts_with("*.")) view.remove_prefix(2);
  while (view.starts_with('.')) view.remove_prefix(1);
  while (view.ends_with('.')) view.remove_suffix(1);
  const std::string normalised(view);

  const auto without = [&](const ojson& list) {
    ojson out = ojson::array();
    for (const auto& item : list)
      if (item.get_ref<const std::string&>() != normalised) out.push_back(item);
    return out;
  };
  allow = without(allow);
  deny = without(deny);
  if (verdict == GuardianMessage::allow) allow.push_back(normalised);
  if (verdict == GuardianMessage::deny) deny.push_back(normalised);
  const ojson rules{{"allow", std::move(allow)}, {"deny", std::move(deny)}, {"categories_off", lowBits(categoriesOff)}};
  return compact(rules).value_or(rulesJSON);
}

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

std::int64_t GuardianWork::parseMask(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace sarn::tunnel
