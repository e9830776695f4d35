/*
 * Turns the state of the firewall and the tunnel into the maps and lists that the apps page binds
 * to. Each refresh builds a short-lived AppsPageModel over the current stores, copies its answers
 * into the members and emits one change at the end. Store signals are gathered through schedule(),
 * while a new filter, selection or table layout refreshes at once. User actions go to the firewall
 * and leave the maps to a later refresh. Until componentComplete() has found the context, the
 * actions do nothing.
 */
#include "firewall/apps_page_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/firewall/apps_page_model.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {

using firewall::FWAppRule;
using firewall::FWRules;
using firewall::FWVerdict;
using Service = MacFirewall::Service;

// Every index but 1 means the filter, so an unexpected number still names a service.
Service serviceOf(int index) { return index == 1 ? Service::proxy : Service::filter; }
// setMode() compares against "enforce", so the two must keep the same spelling.
QString modeName(firewall::FWRules::Mode mode) { return mode == firewall::FWRules::Mode::enforce ? "enforce" : "learn"; }

QVariantMap cardMap(const AppsPageModel& m, Service s) {
  const auto c = m.card(s);
  return {{"symbol", q(c.symbol)}, {"title", q(c.title)}, {"status", q(c.status)}, {"approval", c.approval}};
}

// There is no default case, so a compiler can warn about a new layout; a value outside the enum
// ends as "narrow".
QString layoutName(AppsPageModel::TableLayout l) {
  switch (l) {
    case AppsPageModel::TableLayout::wide: return "wide";
    case AppsPageModel::TableLayout::medium: return "medium";
    case AppsPageModel::TableLayout::narrow: break;
  }
  return "narrow";
}

// A value that is not among the options gives 0, so the picker shows its first entry instead of
// none.
template <typename T>
int indexOf(const std::vector<AppsPageModel::Option<T>>& options, T value) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].value == value) return static_cast<int>(i);
  return 0;
}

template <typename T>
QStringList titles(const std::vector<AppsPageModel::Option<T>>& options) {
  QStringList out;
  for (const auto& o : options) out.push_back(q(o.title));
  return out;
}

}  // namespace

AppsPageState::AppsPageState(QObject* parent) : QObject(parent) {}
AppsPageState::~AppsPageState() = default;

// Without a context it returns before subscribing, and the page keeps its empty maps. The last
// step is a direct refresh, because the subscriptions report later changes only.
void AppsPageState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  const auto t = [this](std::string_view english) { return q(context_->texts().localized(english, english)); };
  const auto m = model();
  // These texts are computed once, outside refresh(). The order of `ruleChoices` is a contract: 0
  // no rule, 1 allow, 2 block, as refreshDestinations() writes it and setHostRule() reads it back.
  texts_ = {{"title", t("Apps")},
            {"turnOn", q(m.cardButtonTitle(false))},
            {"askForApproval", q(m.cardButtonTitle(true))},
            {"checkAgain", t("Check again")},
            {"settings", t("Settings…")},
            {"filterPlaceholder", t("Filter apps")},
            {"empty", t("No connections seen yet")},
            {"selectAnApp", t("Select an app")},
            {"route", t("Route")},
            {"policy", t("Policy")},
            {"ruleChoices", QStringList{QStringLiteral("\u2014"), t("Allow"), t("Block")}}};
  firewallSub_ = context_->firewall().changed().connect([this] { schedule(); });
  tunnelSub_ = context_->tunnel().changed().connect([this] { schedule(); });
  refresh();
}

// Made anew for each use, so it starts from the current settings and tunnel state. The clock is
// read once here, which gives everything computed from one model the same moment.
AppsPageModel AppsPageState::model() const {
  auto& brand = context_->brand();
  return AppsPageModel({.fw = context_->firewall(),
                        .tunnel = context_->tunnel().state(),
                        .displayName = brand.displayName(),
                        .protectionName = brand.protectionName(),
                        .routeMode = SettingsModel::routeMode(context_->settings().string(std::string(SettingsModel::kRouteModeKey))),
                        .texts = context_->texts(),
                        .now = platform::Date::now().unixSeconds()});
}

// A flows reload publishes the log, its start, the rows and today's count one after another: the
// page is computed once after them.
void AppsPageState::schedule() {
  // While one refresh is waiting, further signals add nothing: four in a row still lead to one
  // run.
  if (scheduled_ || !context_) return;
  scheduled_ = true;
  // The task can outlive this object, so it holds a weak reference to `alive_` and checks it
  // before touching any member.
  context_->queue().post([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    // Cleared before the refresh, so that a signal raised during it can queue another run.
    scheduled_ = false;
    refresh();
  });
}

// The order matters: the selection is settled before the detail, and the detail and layout before
// the destinations, which read both from the members.
void AppsPageState::refresh() {
  if (!context_) return;
  ++refreshes_;
  const auto m = model();
  const auto s = m.sections();
  sections_ = {{"filterCard", s.filterCard}, {"health", s.health}, {"proxyCard", s.proxyCard}, {"strip", s.strip},
               {"questions", s.questions}};
  filterCard_ = cardMap(m, Service::filter);
  proxyCard_ = cardMap(m, Service::proxy);
  health_ = {{"title", q(m.healthTitle())}, {"text", q(m.healthText())}};
  const auto st = m.strip();
  strip_ = {{"active", st.active}, {"symbol", q(st.symbol)}, {"title", q(st.title)}, {"status", q(st.status)}};

  // Only an empty selection is filled, so a refresh does not move the user's choice.
  if (selected_.isEmpty())
    if (auto first = m.selectFirstApp(std::nullopt)) selected_ = q(*first);
  apps_.clear();
  for (const auto& a : m.filteredApps(filter_.toStdString())) {
    QVariantMap row{{"id", q(a.id)}, {"name", q(a.name)}, {"summary", q(m.destinationSummary(a))},
                    {"icon", q(a.icon.value_or(""))}};
    // The keys of a mark or badge are added only when there is one, so a row without them lacks
    // the keys altogether and the view has to allow for that.
    if (auto r = m.routeMark(a.id)) row.insert({{"routeSymbol", q(r->symbol)}, {"routeColour", q(r->colour)}, {"routeTooltip", q(r->tooltip)}});
    if (auto p = m.policyMark(a.policy)) row.insert({{"policySymbol", q(p->symbol)}, {"policyColour", q(p->colour)}});
    if (auto b = m.badge(a.blocked)) row.insert("badge", q(*b));
    apps_.push_back(row);
  }
  emptyOverlay_ = m.showsEmptyOverlay();
  footer_ = q(m.listFooterText());

  // When no app comes back, `detail_` holds just `present` = false. That empties the destinations
  // and makes setRoute(), setPolicy(), setHostRule() and forget() return early.
  const auto app = m.selectedApp(selected_.isEmpty() ? std::nullopt : std::optional(selected_.toStdString()));
  detail_ = {{"present", app.has_value()}};
  if (app) {
    const auto routes = m.routeOptions();
    const auto policies = m.policyOptions();
    detail_.insert({{"id", q(app->id)},
                    {"name", q(app->name)},
                    {"icon", q(app->icon.value_or(""))},
                    {"routeOptions", titles(routes)},
                    {"routeIndex", indexOf(routes, m.route(app->id))},
                    {"routeEnabled", m.routePickerEnabled()},
                    {"routeTooltip", q(m.routeTooltip())},
                    {"policyOptions", titles(policies)},
                    {"policyIndex", indexOf(policies, app->policy)},
                    {"policyTooltip", q(m.policyTooltip())},
                    {"hasRule", m.hasRule(app->id)},
                    {"forgetTitle", q(m.forgetTitle(*app))}});
  }
  const auto l = AppsPageModel::tableLayout(tableWidth_);
  layout_ = layoutName(l);
  columns_.clear();
  for (const auto& c : m.columns(l)) columns_.push_back(QVariantMap{{"title", q(c.title)}, {"width", c.width}, {"minimum", c.minimum}});
  refreshDestinations(m);
  refreshQuestions(m);
  Q_EMIT changed();
}

// Fills the toolbar first, since it is shown with or without a question; the early return below
// skips only the question's own entries.
void AppsPageState::refreshQuestions(const AppsPageModel& m) {
  const auto& rules = context_->firewall().rules();
  QVariantList modes;
  for (const auto& o : m.modeOptions())
    modes.push_back(QVariantMap{{"value", modeName(o.mode)}, {"title", q(o.title)}});
  toolbar_ = {{"assistant", q(m.assistantTitle())},
              {"modeTitle", q(m.modeTitle())},
              {"modeOptions", modes},
              {"mode", modeName(rules.mode)},
              {"modeTooltip", q(m.modeTooltip())},
              {"protectTitle", q(m.protectModeTitle())},
              {"protectOn", rules.useProtectMode},
              {"protectTooltip", q(m.protectModeTooltip())}};
  auto& fw = context_->firewall();
  std::optional<std::string> icon;
  // The bar takes just the name from this lookup, so the icon of the same identity is kept aside
  // in `icon` on the way.
  const auto bar = m.questionBar([&](const std::string& app) {
    auto who = fw.appIdentity(app);
    icon = who.icon;
    return who.name;
  });
  question_ = {{"present", bar.has_value()}};
  // Reset before the early return, so answer() has no old group to act on once the bar is gone.
  barGroup_.reset();
  if (!bar) return;
  barGroup_ = bar->group;
  const auto titlesOf = [](const std::vector<AppsPageModel::Answer>& answers) {
    QStringList out;
    for (const auto& a : answers) out.push_back(q(a.title));
    return out;
  };
  question_.insert({{"app", q(bar->group.app)},
                    {"name", q(bar->name)},
                    {"icon", q(icon.value_or(""))},
                    {"reach", q(bar->reach)},
                    {"host", q(bar->host)},
                    {"rest", q(bar->rest)},
                    {"detail", q(bar->detail)},
                    {"waiting", q(bar->waiting)},
                    {"allowTitle", q(m.text("Allow"))},
                    {"blockTitle", q(m.text("Block"))},
                    {"allow", titlesOf(bar->allow)},
                    {"block", titlesOf(bar->block)}});
}

// Nothing that refresh() computes depends on this flag, so announcing the change is enough.
void AppsPageState::setShowAsk(bool on) {
  if (on == showAsk_) return;
  showAsk_ = on;
  Q_EMIT changed();
}

// Any text other than "enforce" selects learning.
void AppsPageState::setMode(const QString& mode) {
  if (!context_) return;
  AppsPageModel::setMode(context_->firewall(), mode == "enforce" ? FWRules::Mode::enforce : FWRules::Mode::learn);
}

void AppsPageState::setProtectMode(bool on) {
  if (context_) AppsPageModel::setProtectMode(context_->firewall(), on);
}

// `index` counts within the titles of `question_`, so kScopes must keep their order. For example,
// answer(true, 1) blocks with the host scope, and index 3 is ignored.
void AppsPageState::answer(bool block, int index) {
  if (!context_ || !barGroup_ || index < 0 || index > 2) return;
  using Scope = firewall::FWAnswer::Scope;
  constexpr Scope kScopes[] = {Scope::once, Scope::host, Scope::app};
  const auto group = *barGroup_;  // the answer republishes the questions, and with them the bar
  AppsPageModel::answer(context_->firewall(), group,
                        {{}, block ? FWVerdict::block : FWVerdict::allow, kScopes[static_cast<std::size_t>(index)]});
}

// Rebuilds the table only when the flows' address or count, the rules, the app or the layout
// differ from the last run. `destinationsRules_` starts empty, so the first call gets past the
// check.
void AppsPageState::refreshDestinations(const AppsPageModel& m) {
  const auto& fw = context_->firewall();
  const QString app = detail_.value("present").toBool() ? detail_.value("id").toString() : QString();
  if (fw.flows().data() == destinationsFlows_ && fw.flows().size() == destinationsFlowCount_ && destinationsRules_ &&
      *destinationsRules_ == fw.rules() && app == destinationsApp_ && layout_ == destinationsLayout_)
    return;
  // The key is stored before the return for an empty app, so "no app" is remembered too and the
  // next equal call stops early.
  destinationsFlows_ = fw.flows().data();
  destinationsFlowCount_ = fw.flows().size();
  destinationsRules_ = fw.rules();
  destinationsApp_ = app;
  destinationsLayout_ = layout_;
  destinations_.clear();
  if (app.isEmpty()) return;
  const auto id = app.toStdString();
  const auto l = AppsPageModel::tableLayout(tableWidth_);
  for (const auto& d : fw.destinations(id)) {
    const auto c = m.cells(d, l);
    const auto rule = fw.hostRule(id, d.host);
    // `ruleIndex` is a position in `ruleChoices`: a block verdict gives 2, and no verdict gives 0.
    destinations_.push_back(QVariantMap{{"id", q(d.id())}, {"host", q(c.host)}, {"dot", q(c.dotColour)},
                                        {"details", q(c.details)}, {"tooltip", q(c.tooltip)}, {"port", q(c.port)},
                                        {"count", q(c.count)}, {"last", q(c.last)}, {"why", q(c.why)},
                                        {"ruleIndex", rule == FWVerdict::allow ? 1 : rule == FWVerdict::block ? 2 : 0}});
  }
}

// Only the list is narrowed: the selected app and its detail stay even when the filter hides its
// row.
void AppsPageState::setFilter(const QString& filter) {
  if (filter == filter_) return;
  filter_ = filter;
  refresh();
}

// An empty id clears the choice, and the refresh then picks the first app again if there is one.
void AppsPageState::setSelected(const QString& id) {
  if (id == selected_) return;
  selected_ = id;
  refresh();
}

// A resize brings many widths, but the page is computed again only when the layout class changes.
// The width is stored before that, because refresh() reads it.
void AppsPageState::setTableWidth(qreal width) {
  if (width == tableWidth_) return;
  const bool relayout = AppsPageModel::tableLayout(width) != AppsPageModel::tableLayout(tableWidth_);
  tableWidth_ = width;
  if (relayout) refresh();
}

void AppsPageState::turnOn(int service) {
  if (context_) context_->firewall().activate(serviceOf(service));
}
void AppsPageState::checkAgain(int service) {
  if (context_) context_->firewall().checkAgain(serviceOf(service));
}
void AppsPageState::askForApproval(int service) {
  if (context_) context_->firewall().askForApproval(serviceOf(service));
}
// The hook is optional; without one the call does nothing.
void AppsPageState::openSettings() {
  if (context_ && context_->windowHooks().openSettings) context_->windowHooks().openSettings();
}

// Acts on the app in `detail_`, the one the page shows. The options are asked for again, so the
// index is checked against the current list, which may differ from the one the picker was filled
// with.
void AppsPageState::setRoute(int index) {
  if (!context_ || !detail_.value("present").toBool()) return;
  const auto options = model().routeOptions();
  if (index < 0 || index >= static_cast<int>(options.size())) return;
  context_->firewall().setRoute(detail_.value("id").toString().toStdString(), options[static_cast<std::size_t>(index)].value);
}

// Works like setRoute(): an index outside the current options, such as -1 from a picker with no
// choice, is dropped.
void AppsPageState::setPolicy(int index) {
  if (!context_ || !detail_.value("present").toBool()) return;
  const auto options = model().policyOptions();
  if (index < 0 || index >= static_cast<int>(options.size())) return;
  context_->firewall().setPolicy(detail_.value("id").toString().toStdString(), options[static_cast<std::size_t>(index)].value);
}

// Index 0, like any number other than 1 and 2, passes an empty verdict, the state the table shows
// as the dash.
void AppsPageState::setHostRule(const QString& host, int index) {
  if (!context_ || !detail_.value("present").toBool()) return;
  std::optional<FWVerdict> verdict;
  if (index == 1) verdict = FWVerdict::allow;
  if (index == 2) verdict = FWVerdict::block;
  context_->firewall().setHostRule(detail_.value("id").toString().toStdString(), host.toStdString(), verdict);
}

void AppsPageState::forget() {
  if (!context_ || !detail_.value("present").toBool()) return;
  forgetRules(context_->firewall(), detail_.value("id").toString().toStdString());
}

}  // namespace sarn::app
