/*
 * Prepares the grouped destination list: visible groups, their headers, the text of each row and
 * the effect of allow or deny rules. Changes in the traffic model or the binding both lead to
 * update, which rebuilds the facts only for new data or a new binding tick, then filters the
 * groups and notifies. Row and header texts are computed on request from those facts. A rule
 * change travels through the local store and, where available, the rules source, then returns as a
 * tick that triggers the next update.
 */
#include <sarnvpn/guardian/guardian_traffic_sections_model.hpp>

#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>
#include <sarnvpn/shell/byte_count_formatter.hpp>

#include <SarnVPNKit/guardian/context_text.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace sarn::app {
namespace {

using kit::GuardianMessage;

// ByteCountFormatter takes unsigned counts: a negative counter from the tunnel reads as 0 rather
// than wrapping to an absurd size.
std::string bytes(std::int64_t n) {
  return ByteCountFormatter::string(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)),
                                    ByteCountFormatter::CountStyle::file);
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit applies.
// Adding 1 to the largest value returns the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

GuardianTrafficSectionsModel::GuardianTrafficSectionsModel(GuardianTrafficModel& model, Services services,
                                                           std::shared_ptr<GuardianBinding> binding)
    : model_(model), s_(std::move(services)), binding_(std::move(binding)) {
  // The methods dereference texts and formats and call now without a test, so all three must be
  // filled before update runs.
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
  // A missing binding is replaced by a private one, which keeps the later uses free of null
  // checks.
  if (!binding_) binding_ = std::make_shared<GuardianBinding>();
  modelChanged_ = model_.changed().connect([this] { update(); });
  bindingChanged_ = binding_->changed().connect([this] { update(); });
  // The signals report only later changes, so the first state has to be built here.
  update();
}

GuardianTrafficSectionsModel::~GuardianTrafficSectionsModel() = default;

void GuardianTrafficSectionsModel::update() {
  const auto revision = model_.dataRevision();
  const auto tick = binding_->localTick();
  // Building facts is the costly part. A filter or expansion change leaves both numbers alone and
  // only repeats the filtering below.
  if (builtRevision_ != revision || builtTick_ != tick) {
    // Gives rows something to refer to when there are no flows; it is static so that it outlives
    // the conditional.
    static const std::vector<kit::GuardianFlow> none;
    const auto& rows = model_.flows() ? model_.flows()->flows : none;
    facts_ = GuardianFlowFacts::build(rows, model_.cache());
    builtRevision_ = revision;
    builtTick_ = tick;
    ++builds_;
  }
  // Runs on every update because filters can change without a new data revision.
  visible_ = visibleGroups(facts_.groups, model_.filters());
  changed_.notify();
}

GuardianRuleSets guardianRuleSets(const GuardianBinding& binding, kit::SharedDefaults* store) {
  GuardianRuleSets out;
  // A snapshot replaces the stored rules entirely; the two are not merged. If the snapshot denies
  // a and the store denies b, only a is in the result.
  if (const auto& snap = binding.snapshot()) {
    out.allow.insert(snap->allow.begin(), snap->allow.end());
    out.deny.insert(snap->deny.begin(), snap->deny.end());
    return out;
  }
  const auto rules = userRules(store);
  out.allow.insert(rules.allow.begin(), rules.allow.end());
  out.deny.insert(rules.deny.begin(), rules.deny.end());
  return out;
}

void applyGuardianRule(kit::SharedDefaults* store, platform::NotifyCenter* notify, GuardianSource* rules,
                       std::shared_ptr<GuardianBinding> binding, std::weak_ptr<const void> life,
                       std::string_view verdict, std::string_view host, platform::Date now) {
  // The rule is stored locally before anything is sent, so it is recorded even if the request
  // brings no snapshot back.
  setUserRule(store, notify, host, verdict, now);
  if (!rules) {
    // With no source to ask, the tick alone makes listeners rebuild.
    binding->tick();
    return;
  }
  // The callback shares ownership of the binding but holds life weakly, so a reply that comes
  // after the owner is gone changes nothing. An empty reply keeps the previous snapshot and still
  // ticks.
  rules->snapshot(GuardianMessage::rule(verdict, normalizeRuleHost(host)),
                  [life = std::move(life), binding](std::optional<kit::GuardianSnapshot> snap) {
                    if (!life.lock()) return;
                    if (snap) binding->set(std::move(snap));
                    binding->tick();
                  });
}

GuardianTrafficSectionsModel::RuleSets GuardianTrafficSectionsModel::ruleSets() const {
  const auto store = s_.store ? s_.store() : nullptr;
  // guardianRuleSets takes a raw pointer, so the local shared pointer keeps the store alive during
  // the call; the result holds its own sets.
  return guardianRuleSets(*binding_, store.get());
}

// The order sets the priority, because rowTexts keeps only the first kShownFlags entries. The
// texts are English here and serve as lookup keys when rowTexts localizes them.
std::vector<GuardianPillText> GuardianTrafficSectionsModel::rowFlags(const GuardianFlowFacts& facts, bool denied) {
  const auto& flow = facts.flow();
  const auto* score = facts.score();
  const auto http = facts.protocols()[guardian_protocol::index(GuardianProtocol::http)];
  // Wide enough that three times any 64-bit counter does not overflow.
  const bool uploadHeavy = flow.bytesUp > 1048576 &&
                           static_cast<__int128>(flow.bytesUp) > 3 * static_cast<__int128>(std::max<std::int64_t>(flow.bytesDown, 1));
  std::vector<GuardianPillText> out;
  if (denied) out.push_back({"Blocked", std::nullopt});
  if (score && score->isRare()) out.push_back({"Rare", NamedColor::teal});
  if (flow.unusual) out.push_back({"Unusual", NamedColor::purple});
  if (http && *http > 0) out.push_back({"Unencrypted", NamedColor::orange});
  if (uploadHeavy) out.push_back({"Upload-heavy", NamedColor::pink});
  if (flow.longLived) out.push_back({"Long-lived", NamedColor::indigo});
  if (flow.isAddress()) out.push_back({"Raw IP", NamedColor::gray});
  if (facts.isUnscored()) out.push_back({"New today", NamedColor::mint});
  return out;
}

GuardianPillText GuardianTrafficSectionsModel::verdictPill(std::string_view verdict) {
  // Any verdict other than these three falls through to green.
  const auto color = verdict == "blocked"      ? NamedColor::red
                     : verdict == "suspicious" ? NamedColor::orange
                     : verdict == "known"      ? NamedColor::blue
                                               : NamedColor::green;
  return {std::string(guardianVerdictLabel(verdict)), color};
}

GuardianTrafficSectionsModel::RowTexts GuardianTrafficSectionsModel::rowTexts(const GuardianFlowFacts& facts) const {
  // Collects the rule sets for a single row. When filling many rows, fetch them once and use the
  // other overload, which avoids rebuilding both sets each time.
  return rowTexts(facts, ruleSets());
}

GuardianTrafficSectionsModel::RowTexts GuardianTrafficSectionsModel::rowTexts(const GuardianFlowFacts& facts,
                                                                              const RuleSets& rules) const {
  const auto& texts = *s_.texts;
  const auto& formats = *s_.formats;
  const auto& flow = facts.flow();
  const auto* score = facts.score();
  RowTexts out;
  out.host = flow.host;
  out.denied = rules.deny.contains(flow.host);
  out.allowed = rules.allow.contains(flow.host);
  if (score) {
    auto pill = verdictPill(score->verdict);
    pill.text = texts.localized(pill.text, pill.text);
    out.verdict = std::move(pill);
  }
  auto flags = rowFlags(facts, out.denied);
  // Cut before localizing, so dropped flags cost no lookup.
  if (flags.size() > kShownFlags) flags.resize(kShownFlags);
  for (auto& f : flags) f.text = texts.localized(f.text, f.text);
  out.flags = std::move(flags);
  // TCP and UDP counts are added with saturation, so extreme counters cannot wrap into a negative
  // number of connections.
  out.flowLine = texts.localized("guardian_flow_line", "%lld connections \u00B7 \u2193 %@ \u2191 %@",
                                 {formats.integer(saturatingAdd(flow.connections, flow.udpConnections)),
                                  bytes(flow.bytesDown), bytes(flow.bytesUp)});

  std::array<std::optional<std::string>, 5> parts;
  if (score) {
    const auto& ctx = score->ctx;
    // Prefers the reason from the context and falls back on the score's label when the context or
    // its reason is missing.
    parts[0] = kit::GuardianContextText::localizedReason(ctx ? ctx->reasonKey : std::nullopt,
                                                          ctx && ctx->reason ? ctx->reason : score->label, texts);
    parts[1] = guardianScoreSummary(*score, texts);
  }
  if (const auto main = facts.mainProtocol()) parts[2] = guardian_protocol::title(*main, texts);
  if (out.allowed) parts[3] = texts.localized("Allowed", "Allowed");
  const auto now = s_.now();
  // A negative age from the tunnel reads as now.
  parts[4] = formats.relative(now.adding(-static_cast<double>(std::max<std::int64_t>(flow.lastSecsAgo, 0))), now);
  out.detailLine = guardianJoinedParts(parts);
  return out;
}

GuardianTrafficSectionsModel::GroupHeader GuardianTrafficSectionsModel::groupHeader(const GuardianGroup& group) const {
  const auto& texts = *s_.texts;
  GroupHeader out;
  out.name = group.name;
  out.flag = guardianFlagEmoji(GuardianFlowFacts::leadingCountry(group.rows));
  // One recently used destination marks the whole group as active; the age must be strictly below
  // kActiveSeconds.
  out.active = std::any_of(group.rows.begin(), group.rows.end(),
                           [](const GuardianFlowFacts& f) { return f.flow().lastSecsAgo < kActiveSeconds; });
  std::array<std::optional<std::string>, 3> parts;
  // One destination has its own key because the counted text is plural.
  parts[0] = group.rows.size() == 1
                 ? texts.localized("traffic_group_one", "1 destination")
                 : texts.localized("traffic_group_count", "%lld destinations",
                                   {s_.formats->integer(static_cast<std::int64_t>(group.rows.size()))});
  if (const auto p = GuardianFlowFacts::leadingProtocol(group.rows)) parts[1] = guardian_protocol::title(*p, texts);
  parts[2] = bytes(GuardianFlowFacts::totalBytes(group.rows));
  out.caption = guardianJoinedParts(parts);
  out.expanded = model_.isExpanded(group.name, group.rows);
  return out;
}

void GuardianTrafficSectionsModel::toggleGroup(const GuardianGroup& group) {
  // Inverts what is shown, not what is stored. A group opened only because its rows need attention
  // therefore closes on the first toggle, and from then on the stored choice decides.
  model_.setToggled(group.name, !model_.isExpanded(group.name, group.rows));
}

std::optional<std::string> GuardianTrafficSectionsModel::activeFilterLabel() const {
  // The model's select methods clear the other selections first, so at most one of these three is
  // normally set; otherwise group comes before protocol and country.
  if (const auto& g = model_.groupFilter()) return *g;
  if (const auto& p = model_.protocolFilter()) return guardian_protocol::title(*p, *s_.texts);
  if (const auto& code = model_.countryFilter()) {
    const auto name = code->empty() ? std::nullopt : s_.texts->knownRegionName(*code);
    return guardianFlagEmoji(*code).value_or("") + " " + name.value_or(*code);
  }
  return std::nullopt;
}

void GuardianTrafficSectionsModel::applyRule(std::string_view verdict, std::string_view host) {
  // Held until the call returns, since applyGuardianRule receives only the raw pointer and writes
  // to the store at once, not in its callback.
  const auto store = s_.store ? s_.store() : nullptr;
  applyGuardianRule(store.get(), s_.notify, s_.rules.get(), binding_, std::weak_ptr<Life>(life_), verdict, host,
                    s_.now());
}

}  // namespace sarn::app
