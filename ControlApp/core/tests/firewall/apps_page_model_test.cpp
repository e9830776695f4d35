// The Apps page's rules: sections, service cards, the health warning, the Protect-only strip, the
// app list and the app detail, over a firewall whose published values the test sets.
#include <sarnvpn/firewall/apps_page_model.hpp>

#include <platform/testing/scoped_tz.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using firewall::FWAppRule;
using firewall::FWProtectState;
using firewall::FWVerdict;
using Kind = MacFirewall::Status::Kind;
using Status = MacFirewall::Status;
using Service = AppsPageModel::Service;
using Layout = AppsPageModel::TableLayout;

// The page's fixed present, 22:13:20 UTC on 14 November 2023. The model gets it as its clock, so
// the expected ages are exact.
constexpr double kNow = 1'700'000'000.0;

// A firewall without files or services: tests write its published state directly, and rule changes
// stay in memory. It makes State reachable so that tests can name the field they set.
class PageFirewall final : public MacFirewall {
 public:
  using MacFirewall::State;
  // Takes a pointer to a State member and hands the value to the base class's assign, so one
  // helper serves fields of different types, such as status, asks or rules.
  template <typename T, typename V>
  void set(T State::*field, V&& value) {
    assign(field, std::forward<V>(value));
  }
  bool isExtensionSilent() const override { return silent; }
  // An empty name gives the directory itself without a trailing slash; any other name is joined
  // with one slash. With no directory there is no path at all, which lets a test drop the path
  // from the health text.
  std::optional<std::string> sharedFilePath(std::string_view name) const override {
    if (!directory) return std::nullopt;
    return *directory + (name.empty() ? "" : "/" + std::string(name));
  }
  // Works on a copy and publishes the whole result afterwards, so the change function never edits
  // the published rules in place. The counter goes up once per call, even when the change altered
  // nothing.
  void changeRules(const std::function<void(firewall::FWRules&)>& change) override {
    auto next = rules();
    change(next);
    set(&State::rules, std::move(next));
    ++saves;
  }
  // The deny list is read first, so a host in both lists counts as blocked. Hosts are compared as
  // exact strings. An app without a rule and a host in neither list both give no verdict.
  std::optional<FWVerdict> hostRule(const std::string& app, const std::string& host) const override {
    const auto it = rules().apps.find(app);
    if (it == rules().apps.end()) return std::nullopt;
    for (const auto& h : it->second.denyHosts)
      if (h == host) return FWVerdict::block;
    for (const auto& h : it->second.allowHosts)
      if (h == host) return FWVerdict::allow;
    return std::nullopt;
  }
  bool silent = false;
  std::optional<std::string> directory = "/srv/shared/group.test";
  // Counts calls to changeRules, so a test can tell that an action made exactly one change.
  int saves = 0;
};

// Holds the inputs of one page model. The string directory is declared before the localizer
// because members are built in that order and the localizer needs its path. Nothing is written
// into that directory, and the tests expect the English texts.
struct PageWorld {
  platform::testing::TempDir strings{"sarn-apps-strings"};
  kit::Localizer texts{strings.path(), {"en"}};
  PageFirewall fw;
  VpnState tunnel = VpnState::disconnected();
  std::optional<std::string> protectionName = "Shield";
  SettingsModel::RouteMode routeMode = SettingsModel::RouteMode::all;

  // Builds a new model from the fields as they are now. Tests set the fields first and call this
  // again after a later change, for example after setting another service status.
  AppsPageModel model() {
    return AppsPageModel({.fw = fw, .tunnel = tunnel, .displayName = "SarnVPN", .protectionName = protectionName,
                          .routeMode = routeMode, .texts = texts, .now = kNow});
  }
};

TEST(AppsPage, AgeTextCountsWholeSecondsMinutesAndHours) {
  PageWorld p;
  // Fractions are cut off, not rounded: 59.9 stays at 59 seconds. The unit changes at exactly 60
  // and 3600, and 7199 seconds is still 1 hour. A time in the future stays in seconds with a minus
  // sign, also cut towards zero. The huge value must be limited before it becomes an integer,
  // since converting a double outside the integer's range is undefined.
  const std::pair<double, const char*> cases[] = {
      {0, "0 sec. ago"},      {59, "59 sec. ago"}, {59.9, "59 sec. ago"}, {60, "1 min. ago"},    {3599, "59 min. ago"},
      {3600, "1 h ago"},      {7199, "1 h ago"},   {7200, "2 h ago"},     {-5.5, "-5 sec. ago"},  {-1e30, "-9000000000000000000 sec. ago"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ageText(kNow - seconds, kNow, p.texts), text) << seconds;
}

TEST(AppsPage, SectionsFollowTheServicesTheReportAndTheQuestions) {
  struct Case {
    const char* what;
    Status filter, proxy;
    bool silent = false;
    std::optional<std::string> rulesError;
    bool protectOnly = false;
    bool protectionName = true;
    bool asks = false;
    AppsPageModel::Sections expected;
  };
  // Each case names only the sections that must show; the rest stay false. The proxy card waits
  // until the filter is on, so with both off only the filter card appears. A rules error brings up
  // the health warning even with the filter off. The strip needs both the Protect-only setting and
  // a protection name.
  const Case cases[] = {
      {.what = "both on", .filter = {Kind::active, {}}, .proxy = {Kind::active, {}}, .expected = {}},
      {.what = "filter off: no proxy card whatever the proxy", .filter = {Kind::off, {}}, .proxy = {Kind::off, {}}, .expected = {.filterCard = true}},
      {.what = "filter on, proxy off", .filter = {Kind::active, {}}, .proxy = {Kind::off, {}}, .expected = {.proxyCard = true}},
      {.what = "filter off with a rules error", .filter = {Kind::off, {}}, .proxy = {Kind::active, {}}, .rulesError = "bad", .expected = {.filterCard = true, .health = true}},
      {.what = "silent", .filter = {Kind::active, {}}, .proxy = {Kind::active, {}}, .silent = true, .expected = {.health = true}},
      {.what = "protect-only with a name", .filter = {Kind::active, {}}, .proxy = {Kind::active, {}}, .protectOnly = true, .expected = {.strip = true}},
      {.what = "protect-only without a name", .filter = {Kind::active, {}}, .proxy = {Kind::active, {}}, .protectOnly = true, .protectionName = false, .expected = {}},
      {.what = "questions", .filter = {Kind::active, {}}, .proxy = {Kind::active, {}}, .asks = true, .expected = {.questions = true}},
  };
  for (const auto& c : cases) {
    PageWorld p;
    p.fw.set(&PageFirewall::State::status, c.filter);
    p.fw.set(&PageFirewall::State::proxyStatus, c.proxy);
    p.fw.silent = c.silent;
    // The report stays unset in cases without an error, so the health section there depends on the
    // silent flag alone.
    if (c.rulesError) p.fw.set(&PageFirewall::State::protectState, std::optional(FWProtectState{.rulesError = c.rulesError}));
    p.fw.set(&PageFirewall::State::protectOnly, c.protectOnly);
    if (!c.protectionName) p.protectionName.reset();
    // One default question is enough, because the section depends on there being any, not on what
    // they hold.
    if (c.asks) p.fw.set(&PageFirewall::State::asks, std::vector<firewall::FWAsk>(1));
    EXPECT_EQ(p.model().sections(), c.expected) << c.what;
  }
}

TEST(AppsPage, CardsShowTheStateTextAndItsButtons) {
  struct Case {
    Service service;
    Status status;
    AppsPageModel::Card expected;
  };
  // The last field is true only while approval is awaited. An error's own message takes the place
  // of the status text, so the user reads the cause as it was reported. Each service has its own
  // wording for off and for awaiting approval.
  const Case cases[] = {
      {Service::filter, {Kind::unknown, {}}, {"lock.shield", "Per-app firewall", "Checking…", false}},
      {Service::filter, {Kind::off, {}},
       {"lock.shield", "Per-app firewall",
        "Sees every connection an app opens and lets you allow or block it per app. Needs a one-time approval by an "
        "administrator.",
        false}},
      {Service::filter, {Kind::awaitingApproval, {}},
       {"lock.shield", "Per-app firewall",
        "Approve starting the SarnVPN Firewall service when this computer asks for an administrator, then come back.", true}},
      {Service::filter, Status::error("Unit sarn-filterd.service is masked."),
       {"lock.shield", "Per-app firewall", "Unit sarn-filterd.service is masked.", false}},
      {Service::proxy, {Kind::off, {}},
       {"arrow.triangle.branch", "Per-app routing",
        "Choose which apps go through the VPN and which use your own network. Needs a one-time approval by an "
        "administrator.",
        false}},
      {Service::proxy, {Kind::awaitingApproval, {}},
       {"arrow.triangle.branch", "Per-app routing",
        "Approve starting the SarnVPN Per-app Routing service when this computer asks for an administrator, then come "
        "back.",
        true}},
  };
  for (const auto& c : cases) {
    PageWorld p;
    // Only the status of the service under test is set; its card must not need the other one.
    p.fw.set(c.service == Service::filter ? &PageFirewall::State::status : &PageFirewall::State::proxyStatus, c.status);
    EXPECT_EQ(p.model().card(c.service), c.expected) << c.expected.status;
  }
  PageWorld p;
  EXPECT_EQ(p.model().cardButtonTitle(true), "Ask for Approval");
  EXPECT_EQ(p.model().cardButtonTitle(false), "Turn on");
}

TEST(AppsPage, TheHealthTextPutsTheRulesErrorFirstAndNamesTheDirectory) {
  PageWorld p;
  // The firewall stays silent for the whole test, so the last check shows the rules error winning
  // over the silence, not merely replacing an absent warning.
  p.fw.silent = true;
  EXPECT_EQ(p.model().healthText(),
            "The extension is on but has not reported in. Rules and answers made here are not reaching it, and what it "
            "sees is not shown here. This app writes to /srv/shared/group.test.");
  // Without a shared directory the sentence about where the app writes is left out, and the rest
  // of the text stays the same.
  p.fw.directory.reset();
  EXPECT_EQ(p.model().healthText(),
            "The extension is on but has not reported in. Rules and answers made here are not reaching it, and what it "
            "sees is not shown here.");
  // The error holds markup characters on purpose: they must reach the text unchanged, neither
  // escaped nor removed.
  p.fw.set(&PageFirewall::State::protectState, std::optional(FWProtectState{.rulesError = "line 1: <b>bad</b>"}));
  EXPECT_EQ(p.model().healthText(),
            "The rules file could not be read (line 1: <b>bad</b>); the extension keeps the rules it last read.");
}

TEST(AppsPage, TheStripFollowsTheTunnelTheRouteModeAndTheFiltersReport) {
  // The report the cases vary. Its last check was 90 seconds ago, shown as "1 min. ago", and its
  // count of 0 scored destinations must leave no part in the detail line.
  const FWProtectState report{.protectOnly = true, .tunnelUp = false, .lists = {{"ads", "Ads", 250}}, .pending = 3,
                              .scored = 0, .lastScoreAt = kNow - 90};
  struct Case {
    const char* what;
    VpnState tunnel;
    SettingsModel::RouteMode mode;
    std::optional<FWProtectState> report;
    AppsPageModel::Strip expected;
  };
  const std::string first = "The tunnel scores destinations at the exit; the firewall applies its verdicts to every app.";
  const std::string second =
      "The tunnel scores and filters the apps it carries; apps on this computer's own network get only the verdicts "
      "already cached.";
  const std::string waiting = "Waiting for the firewall extension to pick the setting up.";
  // With no lists, nothing pending and no check yet, each optional part falls away and only the
  // "No block list" text remains.
  auto bare = report;
  bare.lists.clear();
  bare.pending = 0;
  bare.lastScoreAt.reset();
  // Two lists give a summed entry count, 250 + 1000 = 1250. The time of the last check is still
  // set here, so the case also shows that an error replaces the age.
  auto several = report;
  several.lists.push_back({"trackers", "Trackers", 1000});
  several.scored = 12;
  several.lastError = "timed out";
  // The filter still believes the tunnel is up while the app knows it is down. Such a report can't
  // describe checks made without the VPN, so the strip must show the waiting text, as it does with
  // no report.
  auto up = report;
  up.tunnelUp = true;
  // While connected, the route mode picks the sentence and the report is not shown. Otherwise the
  // first field is true only when a report agrees that the tunnel is down. A tunnel that is still
  // connecting is treated as down.
  const Case cases[] = {
      {"connected, all", VpnState::connected(), SettingsModel::RouteMode::all, report,
       {false, "shield", "Shield through the VPN", first}},
      {"connected, apps", VpnState::connected(), SettingsModel::RouteMode::apps, report,
       {false, "shield", "Shield through the VPN", second}},
      {"down and active", VpnState::disconnected(), SettingsModel::RouteMode::all, report,
       {true, "shield.lefthalf.filled", "Shield without the VPN",
        "1 list, 250 entries: Ads \xC2\xB7 3 waiting for the next check \xC2\xB7 last check 1 min. ago"}},
      {"down, nothing yet", VpnState::disconnected(), SettingsModel::RouteMode::all, bare,
       {true, "shield.lefthalf.filled", "Shield without the VPN", "No block list switched on"}},
      {"down, several lists and an error", VpnState::connecting(), SettingsModel::RouteMode::all, several,
       {true, "shield.lefthalf.filled", "Shield without the VPN",
        "2 lists, 1250 entries: Ads, Trackers \xC2\xB7 12 destinations checked directly \xC2\xB7 3 waiting for the "
        "next check \xC2\xB7 last check failed (timed out)"}},
      {"down, no report", VpnState::disconnected(), SettingsModel::RouteMode::all, std::nullopt,
       {false, "shield", "Shield without the VPN", waiting}},
      {"down, the filter reports the tunnel up", VpnState::disconnected(), SettingsModel::RouteMode::all, up,
       {false, "shield", "Shield without the VPN", waiting}},
  };
  for (const auto& c : cases) {
    PageWorld p;
    p.tunnel = c.tunnel;
    p.routeMode = c.mode;
    p.fw.set(&PageFirewall::State::protectState, c.report);
    EXPECT_EQ(p.model().strip(), c.expected) << c.what;
  }
}

// Rows shared by the list, row and detail tests. The second has no last time and no hosts, and the
// third has markup in its name and an age of 4000 seconds, which shows as 1 hour.
std::vector<MacFirewall::AppInfo> someApps() {
  return {{.id = "org.mozilla.firefox", .name = "Firefox", .blocked = 12, .hosts = 1, .last = kNow - 30},
          {.id = "path:/usr/bin/curl", .name = "curl", .hosts = 0},
          {.id = "org.example.Mail", .name = "<b>Mail</b>", .hosts = 3, .last = kNow - 4000, .policy = FWAppRule::Policy::block}};
}

// Keeps the order of the rows, so comparing the result checks the sequence as well as the members.
std::vector<std::string> ids(const std::vector<MacFirewall::AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.id);
  return out;
}

TEST(AppsPage, TheListFiltersByNameThenIdTrimmingBlanksAndTabsOnly) {
  PageWorld p;
  p.fw.set(&PageFirewall::State::apps, someApps());
  const auto m = p.model();
  const std::vector<std::string> all{"org.mozilla.firefox", "path:/usr/bin/curl", "org.example.Mail"};
  // Matching ignores case and looks for a part of the name or the id. Blanks and tabs are cut from
  // the ends first, so a filter of only those shows the whole list. A line break stays in the
  // filter and matches none of these rows.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", all},
      {" \t ", all},
      {"FIRE", {"org.mozilla.firefox"}},
      {"  curl\t", {"path:/usr/bin/curl"}},
      {"mozilla", {"org.mozilla.firefox"}},  // the id only
      {"usr/bin", {"path:/usr/bin/curl"}},
      {"<b>", {"org.example.Mail"}},
      {"\n", {}},  // line breaks are not trimmed
      {"nothing", {}},
  };
  for (const auto& [filter, expected] : cases) EXPECT_EQ(ids(m.filteredApps(filter)), expected) << filter;
  // The overlay depends on whether there are any apps at all. The model is not told the filter
  // here, so a search without hits doesn't make the page look empty.
  EXPECT_FALSE(m.showsEmptyOverlay());  // even when the filter matches nothing
  PageWorld empty;
  EXPECT_TRUE(empty.model().showsEmptyOverlay());
  // Only a missing selection is filled, with the first row. An existing selection is kept, and an
  // empty list leaves nothing selected.
  EXPECT_EQ(empty.model().selectFirstApp(std::nullopt), std::nullopt);
  EXPECT_EQ(m.selectFirstApp(std::nullopt), std::optional<std::string>("org.mozilla.firefox"));
  EXPECT_EQ(m.selectFirstApp("org.example.Mail"), std::optional<std::string>("org.example.Mail"));
}

TEST(AppsPage, RowsSummariseDestinationsAndShowTheirMarksAndBadge) {
  PageWorld p;
  p.fw.set(&PageFirewall::State::apps, someApps());
  firewall::FWRules rules;
  // Two apps get a route and the third has no rule, so all three results of the route mark are
  // covered: VPN, own network and no mark.
  rules.apps["org.mozilla.firefox"] = FWAppRule{.route = FWAppRule::Route::vpn};
  rules.apps["path:/usr/bin/curl"] = FWAppRule{.route = FWAppRule::Route::direct};
  p.fw.set(&PageFirewall::State::rules, rules);
  const auto m = p.model();
  const auto apps = someApps();
  // Only a count of 1 takes the singular, so 0 reads "0 destinations". That row was never seen,
  // and the age is dropped together with its separator.
  EXPECT_EQ(m.destinationSummary(apps[0]), "1 destination \xC2\xB7 30 sec. ago");
  EXPECT_EQ(m.destinationSummary(apps[1]), "0 destinations");
  EXPECT_EQ(m.destinationSummary(apps[2]), "3 destinations \xC2\xB7 1 h ago");
  EXPECT_EQ(m.routeMark("org.mozilla.firefox"), (AppsPageModel::Mark{"lock.shield.fill", "brandCrimson", "Through VPN"}));
  EXPECT_EQ(m.routeMark("path:/usr/bin/curl"), (AppsPageModel::Mark{"arrow.uturn.right", "secondary", "Own network"}));
  EXPECT_EQ(m.routeMark("org.example.Mail"), std::nullopt);
  // The default policy has no mark, so a mark in the list tells the user that a policy was chosen.
  // The block mark carries a symbol and colour but no text, unlike the route marks.
  EXPECT_EQ(m.policyMark(FWAppRule::Policy::default_), std::nullopt);
  EXPECT_EQ(m.policyMark(FWAppRule::Policy::allow)->symbol, "checkmark.circle.fill");
  EXPECT_EQ(m.policyMark(FWAppRule::Policy::ask)->colour, "orange");
  EXPECT_EQ(m.policyMark(FWAppRule::Policy::block), (AppsPageModel::Mark{"nosign", "deepCrimson", {}}));
  // Zero gives no badge at all instead of a badge reading "0".
  EXPECT_EQ(m.badge(0), std::nullopt);
  EXPECT_EQ(m.badge(12), std::optional<std::string>("12"));
}

TEST(AppsPage, TheFooterGivesTheLogsStartAndItsSize) {
  // Must be in force before the time is formatted: the footer shows local time, and the check for
  // 10:13 holds only in UTC.
  platform::testing::ScopedTZ tz("UTC0");
  PageWorld p;
  // Without a start time the footer is empty; it doesn't fall back to the connection count alone.
  EXPECT_EQ(p.model().listFooterText(), "");
  p.fw.set(&PageFirewall::State::since, std::optional(kNow));
  p.fw.set(&PageFirewall::State::flows, std::vector<firewall::FWFlow>(120));
  // The expected footer reuses the formatter's own output, so that check covers only how the parts
  // are joined. The search for 10:13 ties the time to the real clock without fixing the characters
  // around it.
  const auto time = AppsPageModel::shortTime(kNow, "en");
  ASSERT_FALSE(time.empty());
  EXPECT_NE(time.find("10:13"), std::string::npos) << time;  // 22:13:20 UTC in the 12-hour clock
  EXPECT_EQ(p.model().listFooterText(), "Since " + time + " \xC2\xB7 120 connections");
  EXPECT_NE(AppsPageModel::shortTime(kNow, "de"), time);  // the language's own form
}

TEST(AppsPage, TheDetailShowsTheSelectedAppsRulesAndForgetsThem) {
  PageWorld p;
  p.fw.set(&PageFirewall::State::apps, someApps());
  firewall::FWRules rules;
  rules.apps["org.mozilla.firefox"] = FWAppRule{.route = FWAppRule::Route::vpn, .allowHosts = {"a.com"}, .denyHosts = {"b.com"}};
  p.fw.set(&PageFirewall::State::rules, rules);
  // Turns per-app routing off, which must disable the route picker without hiding the route
  // already stored in the rule.
  p.fw.set(&PageFirewall::State::proxyStatus, Status{Kind::off, {}});
  auto m = p.model();
  // An id that is no longer in the list is treated like no selection, so a stale selection shows
  // the placeholder instead of failing.
  EXPECT_EQ(m.selectedApp("gone"), std::nullopt);  // the placeholder
  EXPECT_EQ(m.selectedApp(std::nullopt), std::nullopt);
  ASSERT_TRUE(m.selectedApp("org.mozilla.firefox"));
  EXPECT_FALSE(m.routePickerEnabled());
  EXPECT_EQ(m.route("org.mozilla.firefox"), FWAppRule::Route::vpn);  // still shown while disabled
  // An app without a rule reads as the automatic route, so the picker has a value to show although
  // nothing is stored.
  EXPECT_EQ(m.route("path:/usr/bin/curl"), FWAppRule::Route::auto_);
  EXPECT_EQ(m.routeOptions()[0].title, "With this computer");
  EXPECT_TRUE(m.hasRule("org.mozilla.firefox"));
  EXPECT_FALSE(m.hasRule("path:/usr/bin/curl"));
  EXPECT_EQ(m.forgetTitle(someApps()[0]), "Forget rules for Firefox");
  // The choices follow the host lists of the app's rule: a.com is allowed, b.com is denied, and
  // c.com is in neither, which shows as a dash.
  EXPECT_EQ(m.ruleChoice("org.mozilla.firefox", "a.com"), "Allow");
  EXPECT_EQ(m.ruleChoice("org.mozilla.firefox", "b.com"), "Block");
  EXPECT_EQ(m.ruleChoice("org.mozilla.firefox", "c.com"), "\xE2\x80\x94");
  // Forgetting removes the app's whole entry, so its route and both host lists go together, and it
  // must do so in a single rule change.
  forgetRules(p.fw, "org.mozilla.firefox");
  EXPECT_EQ(p.fw.saves, 1);
  EXPECT_FALSE(p.fw.rules().apps.contains("org.mozilla.firefox"));
  EXPECT_EQ(p.model().routeMark("org.mozilla.firefox"), std::nullopt);
  p.fw.set(&PageFirewall::State::proxyStatus, Status{Kind::active, {}});
  EXPECT_TRUE(p.model().routePickerEnabled());
}

TEST(AppsPage, TheTableLaysOutByWidthAndFillsItsCells) {
  // Both limits belong to the wider layout: 600 is wide and 599 medium, 480 is medium and 479
  // narrow. The pairs sit directly on each side, so a limit moved by one fails here.
  for (const auto& [width, layout] : std::vector<std::pair<double, Layout>>{
           {600, Layout::wide}, {599, Layout::medium}, {480, Layout::medium}, {479, Layout::narrow}})
    EXPECT_EQ(AppsPageModel::tableLayout(width), layout) << width;
  PageWorld p;
  const auto m = p.model();
  EXPECT_EQ(m.columns(Layout::wide).size(), 6u);
  EXPECT_EQ(m.columns(Layout::medium), (std::vector<AppsPageModel::Column>{
                                           {"Destination", 120, true}, {"Port", 64, false}, {"Last", 90, false}, {"Rule", 84, false}}));
  EXPECT_EQ(m.columns(Layout::narrow).back(), (AppsPageModel::Column{"Rule", 84, false}));
  // Three rows for the three dot colours: learned flows give orange, blocked ones deep crimson,
  // and neither gives green. The first row has a count of 1 and the second a count of 2, which
  // decides whether a multiplier appears.
  const MacFirewall::Destination once{.host = "a.com", .port = 53, .udp = true, .count = 1, .learned = 3, .last = kNow - 120, .reason = "learn"};
  const MacFirewall::Destination twice{.host = "b.com", .port = 443, .count = 2, .blocked = 1, .last = kNow - 5, .reason = "protect:Your rule"};
  const MacFirewall::Destination clean{.host = "c.com", .port = 80, .count = 7, .last = kNow, .reason = "weird"};
  // In the wide layout the details stay empty, because reason, count and age each have a cell of
  // their own there.
  EXPECT_EQ(m.cells(once, Layout::wide), (AppsPageModel::DestinationCells{"orange", "a.com", "", "Learned", "53 UDP", "1",
                                                                          "2 min. ago", "Learned"}));
  // Narrower layouts move what lost its column into the details. Medium still has a Last column,
  // so the age joins the details only in the narrow one. A count of 1 adds nothing, while a count
  // of 2 adds a multiplier at the end.
  EXPECT_EQ(m.cells(once, Layout::medium).details, "\xC2\xB7 Learned");
  EXPECT_EQ(m.cells(once, Layout::narrow).details, "\xC2\xB7 Learned \xC2\xB7 2 min. ago");
  EXPECT_EQ(m.cells(twice, Layout::medium).details, "\xC2\xB7 Protect Mode \xC2\xB7 Your rule \xC2\xB7 2\xC3\x97");
  EXPECT_EQ(m.cells(twice, Layout::wide).dotColour, "deepCrimson");
  EXPECT_EQ(m.cells(clean, Layout::wide).dotColour, "green");
  // A reason the model doesn't know is shown as it was logged, so nothing disappears from the
  // table.
  EXPECT_EQ(m.cells(clean, Layout::wide).why, "weird");
}

TEST(AppsPage, ReasonsHaveLabels) {
  PageWorld p;
  const auto m = p.model();
  // Fixed reasons must match in full, so "rule:apps" comes back unchanged although it begins with
  // "rule:app". After "protect:" the rest is added to the label as it is, and an empty rest still
  // leaves the separator. An empty reason stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"rule:app", "App rule"},       {"rule:host", "Host rule"},  {"protect", "Protect Mode"},
      {"learn", "Learned"},           {"ask", "You answered"},     {"ask-timeout", "No answer"},
      {"protect:Your rule", "Protect Mode \xC2\xB7 Your rule"},     {"protect:", "Protect Mode \xC2\xB7 "},
      {"rule:apps", "rule:apps"},     {"", ""},
  };
  for (const auto& [reason, label] : cases) EXPECT_EQ(m.reasonLabel(reason), label) << reason;
}

}  // namespace
}  // namespace sarn::app

namespace sarn::app {
namespace {

// Builds one waiting question. The process id and address are fixed, since the bar's texts and the
// grouping checks use only the id, time, app, host, port and transport.
firewall::FWAsk pageAsk(std::string id, double at, std::string app, std::string host, std::int64_t port = 443,
                        bool udp = false) {
  return {.id = std::move(id), .at = at, .app = std::move(app), .pid = 1, .host = std::move(host),
          .address = "192.0.2.1", .port = port, .udp = udp};
}

// Reduces the answers to their titles in order, so a case checks both the wording and the sequence
// of the choices.
std::vector<std::string> titles(const std::vector<AppsPageModel::Answer>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) out.push_back(a.title);
  return out;
}

TEST(AppsPageQuestions, TheBarShowsTheOldestAppsQuestionsAndHowManyAppsWait) {
  struct Case {
    const char* what;
    std::vector<firewall::FWAsk> asks;
    const char* app;
    const char* line;  // name + reach + host + rest
    const char* detail;
    const char* waiting;
    std::vector<std::string> allow, block;
  };
  // The detail line for a single question. With several questions the bar lists their hosts there
  // instead.
  const char* noRule = "No rule yet. Answers for this host or this app become rules.";
  // The three questions at 7, 5 and 6 are listed by time as "a, b, a", with the repeated host
  // kept, and "2 more" is the three less the one shown. The port appears only for a single
  // question. The waiting text counts other apps, not their questions: four apps give 3. With
  // equal times the app asked about first in the list wins, even if its id sorts later.
  const Case cases[] = {
      {"one TCP question", {pageAsk("1", 5, "a", "example.com")}, "a", "A wants to reach example.com · 443", noRule, "",
       {"Allow once", "Always allow example.com", "Always allow this app"},
       {"Block once", "Always block example.com", "Always block this app"}},
      {"one UDP question", {pageAsk("1", 5, "a", "dns.example", 53, true)}, "a", "A wants to reach dns.example · 53 UDP",
       noRule, "", {"Allow once", "Always allow dns.example", "Always allow this app"},
       {"Block once", "Always block dns.example", "Always block this app"}},
      {"three questions a, b, a",
       {pageAsk("3", 7, "a", "a"), pageAsk("1", 5, "a", "a"), pageAsk("2", 6, "a", "b")}, "a",
       "A wants to reach a and 2 more", "a, b, a", "",
       {"Allow these 3 once", "Always allow these hosts", "Always allow this app"},
       {"Block these 3 once", "Always block these hosts", "Always block this app"}},
      {"two apps: the older one, one more waiting",
       {pageAsk("1", 9, "late", "x"), pageAsk("2", 5, "early", "y"), pageAsk("3", 6, "early", "z")}, "early",
       "EARLY wants to reach y and 1 more", "y, z", "1 more app waiting",
       {"Allow these 2 once", "Always allow these hosts", "Always allow this app"},
       {"Block these 2 once", "Always block these hosts", "Always block this app"}},
      {"four apps",
       {pageAsk("1", 1, "a", "x"), pageAsk("2", 2, "b", "x"), pageAsk("3", 3, "c", "x"), pageAsk("4", 4, "d", "x")}, "a",
       "A wants to reach x · 443", noRule, "3 more apps waiting",
       {"Allow once", "Always allow x", "Always allow this app"}, {"Block once", "Always block x", "Always block this app"}},
      {"equal times: the app first in the list",
       {pageAsk("1", 5, "b", "x"), pageAsk("2", 5, "a", "y")}, "b", "B wants to reach x · 443", noRule,
       "1 more app waiting", {"Allow once", "Always allow x", "Always allow this app"},
       {"Block once", "Always block x", "Always block this app"}},
      {"a host holding markup stays as typed", {pageAsk("1", 5, "a", "<b>x</b>")}, "a",
       "A wants to reach <b>x</b> · 443", noRule, "",
       {"Allow once", "Always allow <b>x</b>", "Always allow this app"},
       {"Block once", "Always block <b>x</b>", "Always block this app"}},
  };
  for (const auto& c : cases) {
    PageWorld p;
    p.fw.set(&PageFirewall::State::asks, c.asks);
    // The name lookup puts the id in upper case, so the expected line proves that the name went
    // through it, while the group must keep the raw id.
    const auto bar = p.model().questionBar([](const std::string& app) {
      std::string upper = app;
      // The cast to unsigned char is required: passing a negative char value to std::toupper is
      // undefined.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return upper;
    });
    ASSERT_TRUE(bar) << c.what;
    EXPECT_EQ(bar->group.app, c.app) << c.what;
    // The bar gives the sentence in pieces; joining them shows that the blanks between the pieces
    // are included in them.
    EXPECT_EQ(bar->name + bar->reach + bar->host + bar->rest, c.line) << c.what;
    EXPECT_EQ(bar->detail, c.detail) << c.what;
    EXPECT_EQ(bar->waiting, c.waiting) << c.what;
    EXPECT_EQ(titles(bar->allow), c.allow) << c.what;
    EXPECT_EQ(titles(bar->block), c.block) << c.what;
    // The group must hold questions of the shown app only, because the answers offered on the bar
    // speak for the whole group.
    for (const auto& a : bar->group.asks) EXPECT_EQ(a.app, c.app) << c.what;
  }
  PageWorld none;
  // Without questions there is no bar at all, not one with empty texts.
  EXPECT_FALSE(none.model().questionBar([](const std::string& app) { return app; }));
}

TEST(AppsPageQuestions, GroupsKeepEachAppsQuestionsOldestFirst) {
  PageWorld p;
  // App b is listed first, but its questions at 9, 7 and 5 must come out as 4, 3, 1. Both apps
  // have a question at 5, and a's stands earlier in the list, so a leads. The tie is settled by
  // the place of the oldest question, not by which app appears first.
  p.fw.set(&PageFirewall::State::asks, std::vector<firewall::FWAsk>{pageAsk("1", 9, "b", "x"), pageAsk("2", 5, "a", "y"),
                                                                     pageAsk("3", 7, "b", "z"), pageAsk("4", 5, "b", "w")});
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& g : p.model().askGroups()) {
    got.emplace_back(g.app, std::vector<std::string>{});
    for (const auto& a : g.asks) got.back().second.push_back(a.id);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"a", {"2"}}, {"b", {"4", "3", "1"}}}));
}

TEST(AppsPageQuestions, ToolbarTextsAndSwitches) {
  PageWorld p;
  const auto m = p.model();
  EXPECT_EQ(m.assistantTitle(), "Ask SarnVPN");
  EXPECT_EQ(m.modeTitle(), "Mode");
  ASSERT_EQ(m.modeOptions().size(), 2u);
  EXPECT_EQ(m.modeOptions()[0].title, "Learn");
  EXPECT_EQ(m.modeOptions()[1].mode, firewall::FWRules::Mode::enforce);
  EXPECT_EQ(m.modeTooltip(),
            "Learn: unknown connections are allowed and recorded. Enforce: apps without a rule are asked about.");
  EXPECT_EQ(m.protectModeTitle(), "Protect Mode");
  EXPECT_EQ(m.protectModeTooltip(), "Block destinations the threat list knows, for every app.");
  // Both switches act on the firewall, not on the model made above. Each makes one rule change,
  // hence two saves, and the second must leave the mode set by the first as it was.
  AppsPageModel::setMode(p.fw, firewall::FWRules::Mode::enforce);
  AppsPageModel::setProtectMode(p.fw, false);
  EXPECT_EQ(p.fw.rules().mode, firewall::FWRules::Mode::enforce);
  EXPECT_FALSE(p.fw.rules().useProtectMode);
  EXPECT_EQ(p.fw.saves, 2);
}

}  // namespace
}  // namespace sarn::app
