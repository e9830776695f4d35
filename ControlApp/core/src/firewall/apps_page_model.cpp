/*
 * Turns the state of the firewall, the tunnel and the rules into what the apps page shows: visible
 * sections, card and strip texts, the filtered app list, table cells and the question bar. The
 * const methods compute their result from the context c_ on each call. Changes take another path:
 * the functions that switch a mode, answer a question or forget a rule work on the MacFirewall
 * object the caller passes in. Wording is picked through localized, which takes two English
 * variants where the text differs between a Mac and another computer.
 */
#include <sarnvpn/firewall/apps_page_model.hpp>

#include <FirewallModel/names.hpp>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace sarn::app {

using firewall::FWAppRule;
using Kind = MacFirewall::Status::Kind;

namespace {

// The separator is added only once something has been written, so leading empty parts leave none
// behind: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Changes ASCII letters only. Bytes of other UTF-8 characters pass through untouched, so the text
// stays valid, but accented capitals do not match their small forms.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

}  // namespace

// Picks one unit and rounds down: 59.9 seconds shows as 59 sec, 3599 as 59 min and 90000 as 25 h,
// as there is no unit above hours.
std::string ageText(double at, double now, const kit::Localizer& texts) {
  // A difference that is not finite is shown as 0 seconds, because converting NaN or infinity to
  // an integer is undefined.
  const double elapsed = now - at;
  // Truncated toward zero, and kept inside 64 bits for a date from a hand-edited file.
  const auto s = std::isfinite(elapsed)
                     ? static_cast<std::int64_t>(std::clamp(elapsed, -9.0e18, 9.0e18))
                     : std::int64_t{0};
  if (s <= 59) return texts.localized("%lld sec. ago", "%lld sec. ago", {s});
  if (s <= 3599) return texts.localized("%lld min. ago", "%lld min. ago", {s / 60});
  return texts.localized("%lld h ago", "%lld h ago", {s / 3600});
}

// Erases the whole entry, so the stored route, policy and name go together. Lookups then treat the
// app as one with automatic route and default policy. Erasing an app without an entry changes
// nothing.
void forgetRules(MacFirewall& fw, const std::string& app) {
  fw.changeRules([&](firewall::FWRules& rules) { rules.apps.erase(app); });
}

// Sections and cards

AppsPageModel::Sections AppsPageModel::sections() const {
  const auto& fw = c_.fw;
  // The two cards exclude each other: the routing card needs an active filter, while the filter
  // card needs one that is not active. The user is thus led to turn on the firewall first and
  // routing second.
  const bool filterActive = fw.status().is(Kind::active);
  return {.filterCard = !filterActive,
          .health = fw.isExtensionSilent() || (fw.protectState() && fw.protectState()->rulesError),
          .proxyCard = filterActive && !fw.proxyStatus().is(Kind::active),
          .strip = fw.protectOnly() && c_.protectionName.has_value(),
          .questions = !fw.asks().empty()};
}

// An error is shown in its own words. The active state shares the "Checking…" text with the
// unknown one, and sections() does not show the card of a service that is active.
std::string AppsPageModel::statusText(Service service) const {
  const bool filter = service == Service::filter;
  const auto& status = filter ? c_.fw.status() : c_.fw.proxyStatus();
  switch (status.kind) {
    case Kind::error: return status.text;
    case Kind::unknown:
    case Kind::active: return text("Checking…");
    case Kind::off:
      return filter ? c_.texts.localized(
                          "Sees every connection an app opens and lets you allow or block it per app. Needs a one-time "
                          "approval in System Settings.",
                          "Sees every connection an app opens and lets you allow or block it per app. Needs a one-time "
                          "approval by an administrator.")
                    : c_.texts.localized(
                          "Choose which apps go through the VPN and which use your own network. Needs a one-time approval "
                          "in System Settings.",
                          "Choose which apps go through the VPN and which use your own network. Needs a one-time approval "
                          "by an administrator.");
    case Kind::awaitingApproval:
      return filter ? c_.texts.localized(
                          "Approve the %@ Firewall extension in System Settings > General > Login Items & Extensions, then "
                          "come back.",
                          "Approve starting the %@ Firewall service when this computer asks for an administrator, then "
                          "come back.",
                          {c_.displayName})
                    : c_.texts.localized(
                          "Approve the %@ Per-app Routing extension in System Settings > General > Login Items & "
                          "Extensions, then come back.",
                          "Approve starting the %@ Per-app Routing service when this computer asks for an administrator, "
                          "then come back.",
                          {c_.displayName});
  }
  // Reached only with a value outside the cases above; it gives an empty text instead of running
  // off the end of the function.
  return {};
}

AppsPageModel::Card AppsPageModel::card(Service service) const {
  const bool filter = service == Service::filter;
  const auto& status = filter ? c_.fw.status() : c_.fw.proxyStatus();
  return {.symbol = filter ? "lock.shield" : "arrow.triangle.branch",
          .title = text(filter ? "Per-app firewall" : "Per-app routing"),
          .status = statusText(service),
          .approval = status.is(Kind::awaitingApproval)};
}

std::string AppsPageModel::cardButtonTitle(bool approvalButton) const {
  // There is no settings pane to send the user to: the button asks for the approval again.
  return approvalButton ? c_.texts.localized("Open System Settings", "Ask for Approval") : text("Turn on");
}

std::string AppsPageModel::healthTitle() const { return text("The firewall extension is not reading this app's files"); }

// Covers both causes that make sections() show the health notice. A reported rules error comes
// first, as it proves that the extension did report; without one the text describes an extension
// that stays silent.
std::string AppsPageModel::healthText() const {
  const auto& report = c_.fw.protectState();
  if (report && report->rulesError)
    return c_.texts.localized("The rules file could not be read (%@); the extension keeps the rules it last read.",
                              "The rules file could not be read (%@); the extension keeps the rules it last read.",
                              {*report->rulesError});
  std::string out = text(
      "The extension is on but has not reported in. Rules and answers made here are not reaching it, and what it sees "
      "is not shown here.");
  if (const auto dir = c_.fw.sharedFilePath(""))
    out += " " + c_.texts.localized("This app writes to %@.", "This app writes to %@.", {*dir});
  return out;
}

// The setting alone is not enough. The extension's own report must exist, say that it runs in
// protect-only mode and say that the tunnel is down, so the strip turns active only once the
// extension has picked the setting up.
bool AppsPageModel::stripActive() const {
  const auto& report = c_.fw.protectState();
  return !c_.tunnel.is(VpnState::Kind::connected) && report && report->protectOnly && !report->tunnelUp;
}

AppsPageModel::Strip AppsPageModel::strip() const {
  const bool active = stripActive();
  // sections() shows the strip only when the name is set; the empty fallback covers a call made
  // without it.
  const auto name = c_.protectionName.value_or("");
  return {.active = active,
          .symbol = active ? "shield.lefthalf.filled" : "shield",
          .title = c_.tunnel.is(VpnState::Kind::connected)
                       ? c_.texts.localized("%@ through the VPN", "%@ through the VPN", {name})
                       : c_.texts.localized("%@ without the VPN", "%@ without the VPN", {name}),
          .status = protectOnlyStatusText(active)};
}

// With the tunnel connected, the text depends on the route mode alone and neither the argument nor
// the report is looked at. Otherwise it asks the user to wait until the strip is active, and after
// that sums up the report.
std::string AppsPageModel::protectOnlyStatusText(bool active) const {
  if (c_.tunnel.is(VpnState::Kind::connected)) {
    if (c_.routeMode == SettingsModel::RouteMode::apps)
      return c_.texts.localized(
          "The tunnel scores and filters the apps it carries; apps on the Mac's own network get only the verdicts "
          "already cached.",
          "The tunnel scores and filters the apps it carries; apps on this computer's own network get only the "
          "verdicts already cached.");
    return text("The tunnel scores destinations at the exit; the firewall applies its verdicts to every app.");
  }
  const auto& report = c_.fw.protectState();
  // The report is tested as well as the flag because active is supplied by the caller, and the
  // code below dereferences the report.
  if (!report || !active) return text("Waiting for the firewall extension to pick the setting up.");
  std::vector<std::string> parts;
  if (report->lists.empty()) {
    parts.push_back(text("No block list switched on"));
  } else {
    std::int64_t entries = 0;
    std::vector<std::string> names;
    for (const auto& l : report->lists) {
      entries += l.entries;
      names.push_back(l.name);
    }
    // Two lists A and B with 100 and 250 entries give "2 lists, 350 entries: A, B". A single list
    // has its own text because the noun changes.
    const auto head = report->lists.size() == 1
                          ? c_.texts.localized("1 list, %lld entries: ", "1 list, %lld entries: ", {entries})
                          : c_.texts.localized("%lld lists, %lld entries: ", "%lld lists, %lld entries: ",
                                               {static_cast<std::int64_t>(report->lists.size()), entries});
    parts.push_back(head + joined(names, ", "));
  }
  // Counts of zero are left out, so the line carries only parts that say something.
  if (report->scored > 0)
    parts.push_back(c_.texts.localized("%lld destinations checked directly", "%lld destinations checked directly", {report->scored}));
  if (report->pending > 0)
    parts.push_back(c_.texts.localized("%lld waiting for the next check", "%lld waiting for the next check", {report->pending}));
  // A failed check hides the time of the last score; the two are not shown side by side.
  if (report->lastError)
    parts.push_back(c_.texts.localized("last check failed (%@)", "last check failed (%@)", {*report->lastError}));
  else if (report->lastScoreAt)
    parts.push_back(c_.texts.localized("last check %@", "last check %@", {age(*report->lastScoreAt)}));
  return joined(parts, kMiddleDot);
}

// App list

std::optional<std::string> AppsPageModel::selectFirstApp(const std::optional<std::string>& selected) const {
  // An existing selection is kept without checking that the app is still listed; selectedApp()
  // gives nullopt for one that is gone. Only a missing selection is filled, with the first row,
  // which needs a list that is not empty.
  if (selected) return selected;
  if (c_.fw.apps().empty()) return std::nullopt;
  return c_.fw.apps().front().id;
}

// A blank filter returns the full list. Otherwise an app stays if its name or its id contains the
// trimmed text, whatever the case of ASCII letters, and the order of the list is kept.
std::vector<MacFirewall::AppInfo> AppsPageModel::filteredApps(std::string_view filter) const {
  const auto first = filter.find_first_not_of(" \t");
  if (first == std::string_view::npos) return c_.fw.apps();
  // For "  Fire " the first kept position is 2 and the last is 5, so the length is 5 - 2 + 1 = 4.
  // The last position exists because the first one was found.
  const auto q = lowered(filter.substr(first, filter.find_last_not_of(" \t") - first + 1));
  std::vector<MacFirewall::AppInfo> out;
  for (const auto& a : c_.fw.apps())
    if (lowered(a.name).find(q) != std::string::npos || lowered(a.id).find(q) != std::string::npos) out.push_back(a);
  return out;
}

std::string AppsPageModel::listFooterText() const {
  const auto& since = c_.fw.since();
  // Without a start time the whole footer is empty, the connection count included.
  if (!since) return {};
  return c_.texts.localized("Since %@", "Since %@", {shortTime(*since, c_.texts.language())}) + std::string(kMiddleDot) +
         c_.texts.localized("%lld connections", "%lld connections", {static_cast<std::int64_t>(c_.fw.flows().size())});
}

// The age is added only for an app with a recorded connection. One that is listed merely because
// it has a rule shows "0 destinations" alone.
std::string AppsPageModel::destinationSummary(const MacFirewall::AppInfo& app) const {
  std::vector<std::string> parts{app.hosts == 1 ? text("1 destination")
                                                : c_.texts.localized("%lld destinations", "%lld destinations", {app.hosts})};
  if (app.last) parts.push_back(age(*app.last));
  return joined(parts, kMiddleDot);
}

// An app without an entry and one whose entry says auto_ give the same answer; hasRule() tells
// them apart.
FWAppRule::Route AppsPageModel::route(const std::string& app) const {
  const auto it = c_.fw.rules().apps.find(app);
  return it == c_.fw.rules().apps.end() ? FWAppRule::Route::auto_ : it->second.route;
}

bool AppsPageModel::hasRule(const std::string& app) const { return c_.fw.rules().apps.contains(app); }

// The automatic route gives no mark, so a mark in the list points to a route chosen for that app.
std::optional<AppsPageModel::Mark> AppsPageModel::routeMark(const std::string& app) const {
  switch (route(app)) {
    case FWAppRule::Route::auto_: return std::nullopt;
    case FWAppRule::Route::direct: return Mark{"arrow.uturn.right", "secondary", text("Own network")};
    case FWAppRule::Route::vpn: return Mark{"lock.shield.fill", "brandCrimson", text("Through VPN")};
  }
  return std::nullopt;
}

// These marks have an empty label, unlike the route marks, so the symbol and colour alone carry
// the meaning.
std::optional<AppsPageModel::Mark> AppsPageModel::policyMark(FWAppRule::Policy policy) const {
  switch (policy) {
    case FWAppRule::Policy::default_: return std::nullopt;
    case FWAppRule::Policy::allow: return Mark{"checkmark.circle.fill", "green", {}};
    case FWAppRule::Policy::ask: return Mark{"questionmark.circle", "orange", {}};
    case FWAppRule::Policy::block: return Mark{"nosign", "deepCrimson", {}};
  }
  return std::nullopt;
}

std::optional<std::string> AppsPageModel::badge(std::int64_t blocked) const {
  // No badge at all is returned for zero, so callers need not filter out a "0".
  if (blocked < 1) return std::nullopt;
  return std::to_string(blocked);
}

// Detail

std::optional<MacFirewall::AppInfo> AppsPageModel::selectedApp(const std::optional<std::string>& selected) const {
  // Searches by id on each call and returns a copy, so the result does not point into a list that
  // may be rebuilt. An id that has left the list gives nullopt, just like no selection.
  if (!selected) return std::nullopt;
  for (const auto& a : c_.fw.apps())
    if (a.id == *selected) return a;
  return std::nullopt;
}

std::string AppsPageModel::forgetTitle(const MacFirewall::AppInfo& app) const {
  return c_.texts.localized("Forget rules for %@", "Forget rules for %@", {app.name});
}

std::vector<AppsPageModel::Option<FWAppRule::Route>> AppsPageModel::routeOptions() const {
  return {{FWAppRule::Route::auto_, c_.texts.localized("With the Mac", "With this computer")},
          {FWAppRule::Route::vpn, text("Through VPN")},
          {FWAppRule::Route::direct, text("Own network")}};
}

std::vector<AppsPageModel::Option<FWAppRule::Policy>> AppsPageModel::policyOptions() const {
  return {{FWAppRule::Policy::default_, text("Default")},
          {FWAppRule::Policy::allow, text("Allow all")},
          {FWAppRule::Policy::ask, text("Ask")},
          {FWAppRule::Policy::block, text("Block all")}};
}

std::string AppsPageModel::routeTooltip() const {
  return c_.texts.localized(
      "Through VPN keeps this app in the tunnel even when the Mac is not; Own network keeps it out even when the Mac is.",
      "Through VPN keeps this app in the tunnel even when this computer is not; Own network keeps it out even when this "
      "computer is.");
}

std::string AppsPageModel::policyTooltip() const {
  return text("Default follows the mode above. Host rules below win over the app policy.");
}

// Each bound belongs to the larger layout: 600 is wide, 599.5 is medium, 480 is medium and 479 is
// narrow.
AppsPageModel::TableLayout AppsPageModel::tableLayout(double width) {
  if (width >= 600) return TableLayout::wide;
  if (width >= 480) return TableLayout::medium;
  return TableLayout::narrow;
}

// Must be kept in step with cells(). Medium drops the count and reason columns and narrow drops
// the time as well; cells() puts exactly these values into the details text instead.
std::vector<AppsPageModel::Column> AppsPageModel::columns(TableLayout layout) const {
  switch (layout) {
    case TableLayout::wide:
      return {{text("Destination"), 150, true}, {text("Port"), 64, false}, {text("Count"), 54, false},
              {text("Last"), 90, false},        {text("Why"), 100, false}, {text("Rule"), 84, false}};
    case TableLayout::medium:
      return {{text("Destination"), 120, true}, {text("Port"), 64, false}, {text("Last"), 90, false}, {text("Rule"), 84, false}};
    case TableLayout::narrow: break;
  }
  return {{text("Destination"), 120, true}, {text("Port"), 64, false}, {text("Rule"), 84, false}};
}

// Known codes are compared whole, and only then is the list prefix tried; what follows that prefix
// is shown after a dot. An unknown code is returned as it is, so a new reason still shows up in
// the table.
std::string AppsPageModel::reasonLabel(std::string_view reason) const {
  namespace reasons = firewall::reasons;
  if (reason == reasons::ruleApp) return text("App rule");
  if (reason == reasons::ruleHost) return text("Host rule");
  if (reason == reasons::protect) return text("Protect Mode");
  if (reason == reasons::learn) return text("Learned");
  if (reason == reasons::ask) return text("You answered");
  if (reason == reasons::askTimeout) return text("No answer");
  if (reason.starts_with(reasons::protectListPrefix))
    return text("Protect Mode") + std::string(kMiddleDot) + std::string(reason.substr(reasons::protectListPrefix.size()));
  return std::string(reason);
}

AppsPageModel::DestinationCells AppsPageModel::cells(const MacFirewall::Destination& d, TableLayout layout) const {
  DestinationCells out;
  // The gravest outcome wins: one blocked connection among many allowed ones already colours the
  // dot as blocked, and learned counts only when nothing was blocked.
  out.dotColour = d.blocked >= 1 ? "deepCrimson" : d.learned >= 1 ? "orange" : "green";
  out.host = d.host;
  out.tooltip = reasonLabel(d.reason);
  // In the narrow layout a learned destination seen three times, last 120 seconds ago, reads "·
  // Learned · 3× · 2 min. ago". A count of one is left out.
  if (layout != TableLayout::wide) {
    std::vector<std::string> parts{out.tooltip};
    if (d.count >= 2) parts.push_back(c_.texts.localized("%lld\xC3\x97", "%lld\xC3\x97", {d.count}));
    if (layout == TableLayout::narrow) parts.push_back(age(d.last));
    out.details = "\xC2\xB7 " + joined(parts, kMiddleDot);
  }
  out.port = std::to_string(d.port) + (d.udp ? " UDP" : "");
  out.count = std::to_string(d.count);
  out.last = age(d.last);
  out.why = out.tooltip;
  return out;
}

// Only an explicit allow or block for this host gets a word. Everything else, including no rule,
// shows as a dash, even if the policy of the app decides.
std::string AppsPageModel::ruleChoice(const std::string& app, const std::string& host) const {
  const auto rule = c_.fw.hostRule(app, host);
  if (rule == firewall::FWVerdict::allow) return text("Allow");
  if (rule == firewall::FWVerdict::block) return text("Block");
  return "\xE2\x80\x94";
}

// Formats the time of day without a date, in the short style of the given language tag. ICU counts
// milliseconds since the epoch, hence the factor of 1000.
std::string AppsPageModel::shortTime(double unixSeconds, const std::string& language) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::forLanguageTag(language, status)));
  // The two steps fail in different ways: the language tag through status, the format through a
  // null pointer. Either one gives an empty text.
  if (U_FAILURE(status) || !format) return {};
  icu::UnicodeString out;
  format->format(unixSeconds * 1000.0, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

// Questions and toolbar

std::optional<AppsPageModel::QuestionBar> AppsPageModel::questionBar(
    const std::function<std::string(const std::string&)>& nameOf) const {
  // Shows only the first group; the others are merely counted. Each group must hold at least one
  // question, since the first is read without a check.
  auto groups = askGroups();
  if (groups.empty()) return std::nullopt;
  QuestionBar bar;
  bar.group = std::move(groups.front());
  // asks and host refer into bar.group, so the group must already be in its final place and must
  // not be changed further down.
  const auto& asks = bar.group.asks;
  const auto n = static_cast<std::int64_t>(asks.size());
  const std::string& host = asks.front().host;
  bar.name = nameOf(bar.group.app);
  bar.reach = text(" wants to reach ");
  bar.host = host;
  if (n == 1) {
    bar.rest = " · " + std::to_string(asks.front().port) + (asks.front().udp ? " UDP" : "");
    bar.detail = text("No rule yet. Answers for this host or this app become rules.");
  } else {
    // For three questions this reads " and 2 more" after the first host, while the detail line
    // lists all three hosts, the first one included.
    bar.rest = c_.texts.localized(" and %lld more", " and %lld more", {n - 1});
    for (const auto& a : asks) bar.detail += (bar.detail.empty() ? "" : ", ") + a.host;
  }
  // Moving the first group out did not shorten the vector, so k still includes the group on
  // display. Three groups therefore give "2 more apps waiting".
  const auto k = static_cast<std::int64_t>(groups.size());
  if (k == 2) bar.waiting = text("1 more app waiting");
  else if (k > 2) bar.waiting = c_.texts.localized("%lld more apps waiting", "%lld more apps waiting", {k - 1});
  using firewall::FWVerdict;
  using Scope = firewall::FWAnswer::Scope;
  // These texts have a single wording, so it is passed for both variants that localized expects.
  const auto l = [&](std::string_view english, std::initializer_list<kit::LocalizerArg> args = {}) {
    return c_.texts.localized(english, english, args);
  };
  // The number of questions changes the wording only. Both branches offer the scopes once, host
  // and app in the same order, for allowing and for blocking.
  if (n == 1) {
    bar.allow = {{l("Allow once"), FWVerdict::allow, Scope::once},
                 {l("Always allow %@", {host}), FWVerdict::allow, Scope::host},
                 {l("Always allow this app"), FWVerdict::allow, Scope::app}};
    bar.block = {{l("Block once"), FWVerdict::block, Scope::once},
                 {l("Always block %@", {host}), FWVerdict::block, Scope::host},
                 {l("Always block this app"), FWVerdict::block, Scope::app}};
  } else {
    bar.allow = {{l("Allow these %lld once", {n}), FWVerdict::allow, Scope::once},
                 {l("Always allow these hosts"), FWVerdict::allow, Scope::host},
                 {l("Always allow this app"), FWVerdict::allow, Scope::app}};
    bar.block = {{l("Block these %lld once", {n}), FWVerdict::block, Scope::once},
                 {l("Always block these hosts"), FWVerdict::block, Scope::host},
                 {l("Always block this app"), FWVerdict::block, Scope::app}};
  }
  return bar;
}

// Hands over every question of the group in one call, so a choice worded for "these hosts" covers
// all of them and not just the host named in the bar.
void AppsPageModel::answer(MacFirewall& fw, const AskGroup& group, const Answer& answer) {
  fw.answer(group.asks, answer.verdict, answer.scope);
}

std::string AppsPageModel::assistantTitle() const { return c_.texts.localized("Ask %@", "Ask %@", {c_.displayName}); }

std::vector<AppsPageModel::ModeOption> AppsPageModel::modeOptions() const {
  return {{firewall::FWRules::Mode::learn, text("Learn")}, {firewall::FWRules::Mode::enforce, text("Enforce")}};
}

std::string AppsPageModel::modeTooltip() const {
  return text("Learn: unknown connections are allowed and recorded. Enforce: apps without a rule are asked about.");
}

std::string AppsPageModel::protectModeTooltip() const {
  return text("Block destinations the threat list knows, for every app.");
}

// The change is made inside changeRules, on the rule set it passes in. Only the mode is assigned,
// so app rules and the protect setting stay as they are.
void AppsPageModel::setMode(MacFirewall& fw, firewall::FWRules::Mode mode) {
  fw.changeRules([mode](firewall::FWRules& rules) { rules.mode = mode; });
}

// Independent of the mode: protection can be switched on or off in both learn and enforce.
void AppsPageModel::setProtectMode(MacFirewall& fw, bool on) {
  fw.changeRules([on](firewall::FWRules& rules) { rules.useProtectMode = on; });
}

}  // namespace sarn::app
