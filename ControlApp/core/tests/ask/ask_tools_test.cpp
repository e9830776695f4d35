// The five Ask tools over fixed snapshots and a fixed clock: their golden lines, each at its row
// limits, their default branches for arguments a model or a script may send, and the rules and
// similar-host logic of host_info.
#include "ask_test_support.hpp"

#include <sarnvpn/ask/ask_tools.hpp>

#include <runtime/utf8.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include <sstream>

namespace sarn::app::testing {
namespace {

using nlohmann::json;

// Checks the text each tool returns for a snapshot built inside the test. call() copies the
// snapshot into a fresh tool with English texts and the fixed clock, and lines() splits the answer
// so a test can count its rows or look at one. The builders destinations(), appsFacts() and
// hostFacts() make snapshots whose expected order follows from their numbers. As the snapshot is
// copied at each call, a test may change it between two calls.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Tool cannot be deduced and is named by the caller. An argument written as {} is a null JSON
// value, not an empty object, so call<Tool>(f, {}) also shows how a tool treats arguments that are
// no object at all.
template <typename Tool>
std::string call(const MacAskFacts& facts, const json& arguments) {
  Tool tool({.facts = std::make_shared<const MacAskFacts>(facts), .texts = askEnglish(), .now = askNow});
  return tool.call(arguments);
}

// `n` destinations named d0..; the bytes fall, so the snapshot's order is the data order.
MacAskFacts destinations(int n) {
  MacAskFacts f;
  // destinations(3) gives 3000, 2000 and 1000 bytes with 1, 2 and 3 connections. Sorting by
  // connections therefore reverses the rows, and a wrong order shows in the first line. The
  // blocked count stays 0.
  for (int i = 0; i < n; ++i) f.hosts.push_back(askHost("d" + std::to_string(i) + ".example", 1000 * (n - i), i + 1));
  return f;
}

TEST(AskTools, RegisteredInTheSessionsOrder) {
  const auto tools = makeAskTools(MacAskFacts{}, askEnglish(), askNow);
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"destinations", "apps", "blocked_today", "countries", "host_info"}));
  for (const auto& t : tools) {
    EXPECT_EQ(t->description().find("Mac"), std::string_view::npos) << t->name();
    EXPECT_EQ(t->arguments()["type"], "object");
    // Compares addresses, not contents: each tool must refer to the very snapshot the first one
    // uses.
    EXPECT_EQ(&t->facts(), &tools[0]->facts()) << "one copy for all five";
  }
  EXPECT_EQ(tools[0]->description(),
            "Destinations this computer talked to, with organisation, country, data, connections, which apps, and "
            "whether Protect Mode flagged them.");
  // Compared as text because the order of the keys counts here: type comes before properties,
  // while a default nlohmann::json would sort the keys by name.
  EXPECT_EQ(tools[0]->arguments().dump(),
            R"({"type":"object","properties":{"sortBy":{"type":"string","description":"Order: data, connections, or )"
            R"(blocked","enum":["data","connections","blocked"]},"onlyFlagged":{"type":"boolean","description":"Only )"
            R"(destinations that were flagged or blocked"}},"required":["sortBy","onlyFlagged"],"additionalProperties":false})");
  EXPECT_EQ(tools[1]->arguments()["properties"]["app"].dump(),
            R"({"type":"string","description":"An app's exact identifier or name from the data, or empty for every app"})");
  EXPECT_EQ(tools[2]->arguments()["properties"]["sortBy"]["enum"].dump(), R"(["recent","times"])");
  EXPECT_EQ(tools[3]->arguments()["properties"]["sortBy"]["enum"].dump(), R"(["data","connections"])");
  EXPECT_EQ(tools[4]->arguments()["properties"]["host"]["description"], "The exact host name or address from the data");
}

TEST(AskTools, CalledWithJsonText) {
  MacAskFacts f = destinations(3);
  // Gives host_info a record to find, so the call with R.EXAMPLE in capitals and blanks is
  // compared with a real answer.
  f.refusedToday = {{"r.example", "Ads", 1, ago(1)}};
  const auto tools = makeAskTools(f, askEnglish(), askNow);
  EXPECT_EQ(tools[0]->argumentsText(), tools[0]->arguments().dump());
  EXPECT_EQ(tools[0]->callText(R"({"sortBy":"connections"})"), tools[0]->call({{"sortBy", "connections"}}));
  EXPECT_TRUE(tools[0]->callText(R"({"sortBy":"connections"})").starts_with("d2.example;"));
  EXPECT_EQ(tools[4]->callText(R"({"host":" R.EXAMPLE "})"), tools[4]->call({{"host", "r.example"}}));
  // An empty text, a cut-off object, a bad escape and a valid null must each be answered like a
  // call without arguments, and none may throw out of callText().
  for (const char* broken : {"", "{\"host\":", "{\"host\":\"\\q\"}", "null"})
    EXPECT_EQ(tools[0]->callText(broken), tools[0]->call({})) << broken;
}

TEST(AskTools, DestinationLines) {
  MacAskFacts f;
  // The second row has a negative byte count and must read Zero KB rather than show a minus sign.
  f.hosts = {askHost("cdn.example", 1'234'567, 12, 2), askHost("plain.example", -5, 0)};
  f.hosts[0].org = "Fastly";
  f.hosts[0].cc = "DE";
  // Four apps, of which the line names the first three.
  f.hosts[0].apps = {"Browser", "Mail", "Music", "Notes"};
  f.hosts[0].flagged = true;
  // Set but empty: the line must leave organisation and country out instead of printing blank
  // parts between semicolons.
  f.hosts[1].org = "";
  f.hosts[1].cc = "";
  auto s = askScore("cdn.example", "suspicious");
  s.service = "Fastly";
  f.scores.entries.emplace(s.host, s);
  EXPECT_EQ(call<MacAskDestinationsTool>(f, json::object()),
            "cdn.example; Fastly; Germany; 1.2 MB, 12 connections, 2 blocked; apps: Browser, Mail, Music; "
            "flagged: verdict suspicious, Fastly\n"
            "plain.example; Zero KB, 0 connections; not flagged");
}

TEST(AskTools, DestinationsAtTheirLimitAndOrders) {
  auto f14 = destinations(14);
  EXPECT_EQ(lines(call<MacAskDestinationsTool>(f14, {})).size(), 14u);
  // 14 rows are the limit. With 15 destinations the answer again has 15 lines, but these are 14
  // rows and the count of those left out, so the size alone would not show that the limit works.
  auto f15 = destinations(15);
  const auto out = lines(call<MacAskDestinationsTool>(f15, {{"sortBy", "data"}}));
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(out.back(), "(1 more not listed)");
  EXPECT_TRUE(out[0].starts_with("d0.example;"));

  // Connections rise with the index: reversed order. Blocked ties keep the snapshot's order.
  struct Case {
    // After the two known orders come a wrong capital, a number, a null, an array and a bare
    // string, which all fall back to the data order. The last case sends onlyFlagged as a string:
    // were it taken as true no row would be left, as nothing here is flagged or blocked.
    json arguments;
    std::string first;
  } cases[] = {
      {{{"sortBy", "connections"}}, "d14.example;"},
      {{{"sortBy", "blocked"}}, "d0.example;"},
      {{{"sortBy", "Data"}}, "d0.example;"},
      {{{"sortBy", 3}}, "d0.example;"},
      {{{"sortBy", nullptr}}, "d0.example;"},
      {json::array({"connections"}), "d0.example;"},
      {json("connections"), "d0.example;"},
      {{{"onlyFlagged", "true"}, {"sortBy", "connections"}}, "d14.example;"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(call<MacAskDestinationsTool>(f15, c.arguments).starts_with(c.first)) << c.arguments.dump();
}

TEST(AskTools, DestinationsEmptyAnswers) {
  auto f = destinations(3);
  EXPECT_EQ(call<MacAskDestinationsTool>(f, {{"onlyFlagged", true}}), "No destination was flagged or blocked.");
  EXPECT_EQ(call<MacAskDestinationsTool>(MacAskFacts{}, {}), "No destinations recorded yet.");
  // One blocked connection is enough for d2 to pass the filter, and the flag alone is enough for
  // d1. Sorted by blocked, d2 with 1 comes before d1 with 0, the reverse of the data order; d0 has
  // neither and is left out.
  f.hosts[2].blocked = 1;
  f.hosts[1].flagged = true;
  const auto out = lines(call<MacAskDestinationsTool>(f, {{"onlyFlagged", true}, {"sortBy", "blocked"}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with("d2.example;"));
  EXPECT_TRUE(out[1].starts_with("d1.example;"));
}

TEST(AskTools, CountriesShowTwelveOfThirty) {
  MacAskFacts f;
  // Place i has 100 - i bytes and i connections, so place 0 leads by data and place 29, with 71
  // bytes, by connections. Odd places have one blocked connection; even ones have none and their
  // line leaves that part out.
  for (int i = 0; i < 30; ++i)
    f.places.push_back({.cc = "C" + std::to_string(i), .name = "Place " + std::to_string(i), .hosts = 2,
                        .bytes = 100 - i, .connections = i, .blocked = i % 2});
  f.hosts = {askHost("a.example", 0), askHost("b.example", 0), askHost("c.example", 0)};
  f.hosts[0].cc = "DE";
  f.hosts[1].cc = "";  // a code, if empty: not counted as missing
  const auto out = lines(call<MacAskCountriesTool>(f, {}));
  // Twelve places and the line about missing countries. The 18 places beyond the limit get no
  // closing line, and of the three hosts only c.example has no code set at all.
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out[0], "Place 0 (C0): 2 destinations, 100 bytes, 0 connections");
  EXPECT_EQ(out[1], "Place 1 (C1): 2 destinations, 99 bytes, 1 connections, 1 blocked");
  EXPECT_EQ(out[12], "1 destinations have no country yet.");
  EXPECT_EQ(lines(call<MacAskCountriesTool>(f, {{"sortBy", "connections"}}))[0],
            "Place 29 (C29): 2 destinations, 71 bytes, 29 connections, 1 blocked");
  // The order's name is matched with its case: a capital C falls back to sorting by data.
  EXPECT_EQ(lines(call<MacAskCountriesTool>(f, {{"sortBy", "Connections"}}))[0],
            "Place 0 (C0): 2 destinations, 100 bytes, 0 connections");
  EXPECT_EQ(call<MacAskCountriesTool>(MacAskFacts{}, {}),
            "No destination has a known country yet; countries come from Protect Mode's scoring.");
}

MacAskFacts appsFacts(int n) {
  MacAskFacts f;
  // Without this the apps tool says only that the firewall is off, whatever apps the snapshot
  // holds.
  f.firewallActive = true;
  f.firewallMode = "enforce";
  // The connection count equals the index, so the listing starts with the highest number: App 13
  // leads when n is 14.
  for (int i = 0; i < n; ++i) f.apps.push_back(askApp("org.example.A" + std::to_string(i), "App " + std::to_string(i), i));
  return f;
}

TEST(AskTools, AppsOverview) {
  auto f = appsFacts(14);
  f.protectInFirewall = false;
  // Nine entries, one more than the line shows; the four denyHosts below likewise exceed the three
  // shown for an app.
  f.allowList = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  f.denyList = {"tracker.example"};
  f.apps[13].blocked = 2;
  f.apps[13].policy = "block";
  f.apps[13].route = "vpn";
  f.apps[13].denyHosts = {"x.example", "y.example", "z.example", "w.example"};
  const auto out = lines(call<MacAskAppsTool>(f, {{"app", " \t"}}));
  // The mode line, the two lines for the lists that hold for every app, and 14 apps. The app
  // argument of blanks counts as no app, or the answer would be that no such app is known.
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[0], "Firewall mode enforce; Protect Mode blocks in the firewall: no.");
  EXPECT_EQ(out[1], "Allowed for every app: a1, a2, a3, a4, a5, a6, a7, a8");
  EXPECT_EQ(out[2], "Blocked for every app: tracker.example");
  EXPECT_EQ(out[3],
            "App 13 [org.example.A13]: 13 connections, 2 blocked, policy block, route vpn, blocks x.example, y.example, "
            "z.example");
  EXPECT_EQ(out[16], "App 0 [org.example.A0]: 0 connections, policy default, route auto");

  auto f15 = appsFacts(15);
  const auto more = lines(call<MacAskAppsTool>(f15, {}));
  // The mode line, 14 apps and the closing line. Both lists are empty here, so neither has a line.
  ASSERT_EQ(more.size(), 16u);
  EXPECT_EQ(more.back(), "(1 more apps not listed)");
  // A number, a null, an array and a key with a capital A are each treated as if no app had been
  // named. The last one shows that the key is matched with its case, even though App 3 exists.
  for (const json& args : {json{{"app", 7}}, json{{"app", nullptr}}, json::array(), json{{"App", "App 3"}}})
    EXPECT_EQ(call<MacAskAppsTool>(f15, args), call<MacAskAppsTool>(f15, {})) << args.dump();
}

TEST(AskTools, AppsWhenNothingIsKnown) {
  MacAskFacts f;
  f.firewallMode = "learn";
  // The firewall being off is reported before any look at the name, so the answer does not claim
  // that App 1 is unknown.
  EXPECT_EQ(call<MacAskAppsTool>(f, {{"app", "App 1"}}), "The per-app firewall is off, so no app is known; only destinations are.");
  f.firewallActive = true;
  f.denyList = {"t.example"};
  EXPECT_EQ(call<MacAskAppsTool>(f, {}),
            "Firewall mode learn; Protect Mode blocks in the firewall: yes.\nBlocked for every app: t.example");
}

TEST(AskTools, AppsUnknownNameListsTwenty) {
  auto f = appsFacts(25);
  const std::string big(10 * 1024, 'q');
  const auto out = call<MacAskAppsTool>(f, {{"app", big}});
  // The unknown name is repeated whole, all 10 KB of it. The apps offered follow the snapshot's
  // order, App 0 to App 19, not the falling connection counts of the overview.
  EXPECT_TRUE(out.starts_with("No app called " + big + " in the data. Apps: App 0 [org.example.A0], "));
  EXPECT_TRUE(out.ends_with("App 19 [org.example.A19]"));
  // The name is repeated with its own blanks, which is why two spaces stand on either side; the
  // text compared is 35 characters long.
  EXPECT_EQ(call<MacAskAppsTool>(f, {{"app", " nothing "}}).substr(0, 35), "No app called  nothing  in the data");
}

TEST(AskTools, OneAppView) {
  MacAskFacts f = appsFacts(2);
  f.apps[1].allowHosts = {"ok.example"};
  f.apps[1].denyHosts = {"no.example", "no2.example"};
  f.apps[1].blocked = 0;
  f.hosts = {askHost("cdn.example", 10)};
  f.hosts[0].flagged = true;
  f.scores.entries.emplace("cdn.example", askScore("cdn.example", "blocked"));
  const std::string id = "org.example.A1";
  // Rows are grouped by host for this app alone, so the block seen a second ago by another app
  // does not count. Of the three for cdn.example the one 30 seconds old is the newest and gives
  // verdict and reason; learned and allow are not counted as blocked. The two for tie.example
  // share one time, and then the earlier row gives the verdict while the later still counts as
  // blocked.
  f.flows = {askFlow(id, "cdn.example", "allow", ago(600), "rule"), askFlow(id, "cdn.example", "block", ago(30), "deny"),
             askFlow(id, "cdn.example", "learned", ago(90), "none"), askFlow("other", "cdn.example", "block", ago(1)),
             askFlow(id, "tie.example", "allow", ago(7200), "seen first"),
             askFlow(id, "tie.example", "block", ago(7200), "seen second")};
  // The name is found whatever its case. The 1 connections comes from the app row, where
  // appsFacts() set it to the index, not from the five flow rows above.
  EXPECT_EQ(call<MacAskAppsTool>(f, {{"app", "app 1"}}),
            "App 1 [org.example.A1]: policy default, route auto, 1 connections, 0 blocked\n"
            "allowed hosts: ok.example\n"
            "blocked hosts: no.example, no2.example\n"
            "cdn.example: 3x, last just now, block (deny), 1 blocked, flagged: verdict blocked\n"
            "tie.example: 2x, last 2 h ago, allow (seen first), 1 blocked");
  MacAskAppsTool tool({.facts = std::make_shared<const MacAskFacts>(f), .texts = askEnglish(), .now = askNow});
  // Unlike the app argument, appDetail() wants the identifier in its exact case.
  EXPECT_EQ(tool.appDetail("org.example.a1"), "Unknown app.");
}

TEST(AskTools, OneAppViewAtTwelveDestinations) {
  for (int n : {12, 13}) {
    MacAskFacts f = appsFacts(1);
    // Row i is i minutes old, so the newest comes first and h11, at 660 seconds, reads 11 min ago.
    for (int i = 0; i < n; ++i) f.flows.push_back(askFlow("org.example.A0", "h" + std::to_string(i), "allow", ago(60 * i)));
    const auto out = lines(call<MacAskAppsTool>(f, {{"app", "org.example.A0"}}));
    // A heading and 12 destinations make 13 lines; the 13th destination adds only the closing
    // line.
    ASSERT_EQ(out.size(), n == 12 ? 13u : 14u) << n;
    EXPECT_EQ(out[0], "App 0 [org.example.A0]: policy default, route auto, 0 connections, 0 blocked");
    EXPECT_EQ(out[1], "h0: 1x, last just now, allow (rule)");
    EXPECT_EQ(out[12], "h11: 1x, last 11 min ago, allow (rule)");
    if (n == 13) {
      EXPECT_EQ(out[13], "(1 more destinations not listed)");
    }
  }
}

TEST(AskTools, BlockedToday) {
  MacAskFacts f;
  EXPECT_EQ(call<MacAskBlockedTodayTool>(f, {}), "Nothing was blocked today.");
  // Rows 0, 3, 6, 9 and 12 have 5 refusals and the other ten have 1, so the total is 25 + 10 = 35.
  // The heading counts all 15 destinations, also the one that is not listed.
  for (int i = 0; i < 15; ++i)
    f.refusedToday.push_back({"r" + std::to_string(i) + ".example", "Ads", i % 3 == 0 ? 5 : 1, ago(60 * i)});
  const auto recent = lines(call<MacAskBlockedTodayTool>(f, {{"sortBy", "recent"}}));
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_EQ(recent[0], "35 connections to 15 destinations were blocked today.");
  EXPECT_EQ(recent[1], "r0.example: Ads, 5x, last just now");
  EXPECT_EQ(recent[15], "(1 more not listed)");
  const auto times = lines(call<MacAskBlockedTodayTool>(f, {{"sortBy", "times"}}));
  // Equal counts keep newest first.
  EXPECT_EQ(times[1], "r0.example: Ads, 5x, last just now");
  EXPECT_EQ(times[2], "r3.example: Ads, 5x, last 3 min ago");
  EXPECT_EQ(times[6], "r1.example: Ads, 1x, last 1 min ago");
  EXPECT_EQ(call<MacAskBlockedTodayTool>(f, {{"sortBy", "Times"}}), call<MacAskBlockedTodayTool>(f, {}));
  f.refusedToday.pop_back();
  EXPECT_EQ(lines(call<MacAskBlockedTodayTool>(f, {})).size(), 15u) << "14 rows and no closing line";
}

MacAskFacts hostFacts() {
  MacAskFacts f;
  f.apps = {askApp("org.example.Mail", "Mail"), askApp("org.example.Web", "Web")};
  // The same host twice in different case: the rules line must name Mail once.
  f.apps[0].denyHosts = {"example.com", "EXAMPLE.COM"};
  f.apps[1].allowHosts = {"www.example.com"};
  f.denyList = {"example.com"};
  // The text example.com ends in ample.com, but ample.com is not a parent domain of it, so this
  // entry must not appear among the rules.
  f.allowList = {"ample.com"};
  f.hosts = {askHost("www.Example.com", 2'500'000, 7, 1), askHost("example.com", 10, 1)};
  // Three spellings and apps for one host: two allow and one block, the newest a minute old. The
  // curl identifier has no app row, so it stands in for the name as well.
  f.flows = {askFlow("org.example.Web", "WWW.example.com", "allow", ago(300)),
             askFlow("org.example.Mail", "www.example.com", "block", ago(7200)),
             askFlow("path:/usr/bin/curl", "www.example.com", "allow", ago(60))};
  // An age is rounded down: 5400 seconds are an hour and a half and read 1 h ago.
  f.refusedToday = {{"refused.example", "Malware", 4, ago(5400)}, {"www.example.com", "Ads", 2, ago(60)}};
  auto s = askScore("www.example.com", "blocked");
  s.label = "Tracker";
  s.ctx = kit::GuardianContext{.reason = "listed by the feed"};
  f.scores.entries.emplace(s.host, s);
  return f;
}

TEST(AskTools, HostInformation) {
  const auto f = hostFacts();
  EXPECT_EQ(call<MacAskHostTool>(f, {{"host", " WWW.Example.COM "}}),
            "www.example.com: verdict blocked, Tracker\n"
            "reason: listed by the feed\n"
            "2.5 MB, 7 connections, 1 blocked\n"
            "apps: Mail [org.example.Mail], Web [org.example.Web], path:/usr/bin/curl [path:/usr/bin/curl]\n"
            "firewall: 1 block, 2 allow, last 1 min ago\n"
            "rules: blocked for Mail, allowed for Web, blocked for every app\n"
            "blocked today 2x (Ads), last 1 min ago");
  // Known only from today's log: no data, apps or firewall lines.
  EXPECT_EQ(call<MacAskHostTool>(f, {{"host", "refused.example"}}),
            "refused.example: not scored yet\nrules: no rule names it\nblocked today 4x (Malware), last 1 h ago");
}

TEST(AskTools, HostRulesNameParentDomains) {
  MacAskFacts f;
  f.denyList = {"Example.com"};
  f.refusedToday = {{"a.example.com", "Ads", 1, ago(1)}, {"badexample.com", "Ads", 1, ago(1)},
                    {"example.com", "Ads", 1, ago(1)}};
  struct Case {
    const char* host;
    const char* rules;
  } cases[] = {{"a.example.com", "rules: blocked for every app"},
               {"example.com", "rules: blocked for every app"},
               {"badexample.com", "rules: no rule names it"}};
  // badexample.com ends in the same letters as the rule but is not below example.com. Only a match
  // at a dot, or of the whole name, counts.
  for (const auto& c : cases) EXPECT_EQ(lines(call<MacAskHostTool>(f, {{"host", c.host}}))[1], c.rules) << c.host;
}

TEST(AskTools, HostWithoutRecord) {
  MacAskFacts f = destinations(7);
  // Found both from its parent example.org and from x.mail.example.org below it, and printed as
  // the snapshot spells it. A missing, empty or non-text host matches no record and brings the
  // first five destinations.
  f.hosts.push_back(askHost("Mail.Example.org", 0));
  struct Case {
    json arguments;
    std::string want;
  } cases[] = {
      {{{"host", ""}}, "No record of  on this computer. Similar: d0.example, d1.example, d2.example, d3.example, d4.example"},
      {{}, "No record of  on this computer. Similar: d0.example, d1.example, d2.example, d3.example, d4.example"},
      {{{"host", 5}}, "No record of  on this computer. Similar: d0.example, d1.example, d2.example, d3.example, d4.example"},
      {{{"host", "example.org"}}, "No record of example.org on this computer. Similar: Mail.Example.org"},
      {{{"host", "x.mail.example.org"}}, "No record of x.mail.example.org on this computer. Similar: Mail.Example.org"},
      {{{"host", "nothing.test"}}, "No record of nothing.test on this computer."},
  };
  for (const auto& c : cases) EXPECT_EQ(call<MacAskHostTool>(f, c.arguments), c.want) << c.arguments.dump();
}

TEST(AskTools, TextsAreValidUtf8WhateverTheSnapshotHolds) {
  MacAskFacts f;
  f.firewallActive = true;
  // Each kind of row carries bytes that are not valid UTF-8, some a stray byte and some a
  // character cut short, so every tool meets at least one in its own data.
  f.hosts = {askHost("bad\xff.example", 1)};
  f.apps = {askApp("id\xc3", "name\xe2\x82")};
  f.refusedToday = {{"r\xfe", "c\x80", 1, ago(1)}};
  f.places = {{.cc = "X\xff", .name = "n\xff", .hosts = 1}};
  for (const auto& tool : makeAskTools(f, askEnglish(), askNow)) {
    // The arguments hold U+FFFD, the replacement character, where the rows hold broken bytes. Each
    // answer must be valid UTF-8 and contain that character, so broken bytes are replaced and not
    // silently dropped.
    const auto out = tool->call({{"host", "bad\xef\xbf\xbd.example"}, {"app", "id\xef\xbf\xbd"}});
    EXPECT_TRUE(sarn::utf8::valid(out)) << tool->name();
    EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos) << tool->name() << ": " << out;
  }
}

TEST(AskTools, AgesOfFarDates) {
  MacAskFacts f;
  // Converting a double that is NaN or beyond the integer's range to an integer is undefined in
  // C++, so such ages must be caught before the conversion.
  f.refusedToday = {{"far.example", "Ads", 1, platform::Date{-1e300}}, {"nan.example", "Ads", 1, platform::Date{std::nan("")}},
                    {"future.example", "Ads", 1, askNow().adding(1e300)}};
  const auto out = lines(call<MacAskBlockedTodayTool>(f, {}));
  ASSERT_EQ(out.size(), 4u);
  // The age is held at the largest signed 64-bit number of seconds: 9223372036854775807 / 86400
  // gives 106751991167300 whole days. NaN and a time in the future both read just now.
  EXPECT_EQ(out[1], "far.example: Ads, 1x, last 106751991167300 d ago");
  EXPECT_EQ(out[2], "nan.example: Ads, 1x, last just now");
  EXPECT_EQ(out[3], "future.example: Ads, 1x, last just now");
}

}  // namespace
}  // namespace sarn::app::testing
