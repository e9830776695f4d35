/*
 * Checks the firewall records as plain values in memory: defaults, enumeration texts, the identity
 * text of a flow, equality and hashing, the cap of the flow log, and the removal of a question by
 * id. The tests share no state and can run in any order. Those that need a flow build it with one
 * helper, so a test spells out just the parts it is about.
 */
#include <FirewallModel/records.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

namespace sarn::firewall {
namespace {

// The four parameters are the parts that the identity text shows in the tests below; the other
// fields stay fixed, so two calls with equal arguments give equal flows.
FWFlow flow(double at, std::string app = "com.example.app", std::string host = "example.com", std::int64_t port = 443) {
  return FWFlow{.at = at, .app = std::move(app), .pid = 42, .host = std::move(host), .address = "192.0.2.7",
                .port = port, .udp = false, .verdict = FWVerdict::allow, .reason = "rule:app"};
}

TEST(FWRecords, NewValuesAreTheDefaults) {
  const FWRules rules;
  EXPECT_EQ(rules.version, 1);
  EXPECT_EQ(rules.mode, FWRules::Mode::learn);
  EXPECT_TRUE(rules.apps.empty());
  EXPECT_TRUE(rules.useProtectMode);
  EXPECT_FALSE(rules.updatedAt);
  const FWAppRule none;  // what an app without an entry counts as
  EXPECT_EQ(none.policy, FWAppRule::Policy::default_);
  EXPECT_EQ(none.route, FWAppRule::Route::auto_);
  EXPECT_TRUE(FWAsks().pending.empty() && FWAsks().answers.empty());
}

// The texts carry no underscore although the enumerators default_ and auto_ do, since default and
// auto are C++ keywords. Order matters too: the lists are compared element by element.
TEST(FWRecords, EnumerationTextsInDeclarationOrderAndBack) {
  std::vector<std::string> policies, routes;
  for (auto p : FWAppRule::allPolicies) policies.emplace_back(rawValue(p));
  for (auto r : FWAppRule::allRoutes) routes.emplace_back(rawValue(r));
  EXPECT_EQ(policies, (std::vector<std::string>{"default", "allow", "ask", "block"}));
  EXPECT_EQ(routes, (std::vector<std::string>{"auto", "direct", "vpn"}));
  // An unknown text gives an empty result, which equals no enumerator, so a text that cannot be
  // read back fails here as well.
  for (auto p : FWAppRule::allPolicies) EXPECT_EQ(fromRawValue<FWAppRule::Policy>(rawValue(p)), p);
  for (auto r : FWAppRule::allRoutes) EXPECT_EQ(fromRawValue<FWAppRule::Route>(rawValue(r)), r);
  for (auto v : {FWVerdict::allow, FWVerdict::block, FWVerdict::learned})
    EXPECT_EQ(fromRawValue<FWVerdict>(rawValue(v)), v);
  for (auto m : {FWRules::Mode::learn, FWRules::Mode::enforce}) EXPECT_EQ(fromRawValue<FWRules::Mode>(rawValue(m)), m);
  for (auto s : {FWAnswer::Scope::once, FWAnswer::Scope::host, FWAnswer::Scope::app})
    EXPECT_EQ(fromRawValue<FWAnswer::Scope>(rawValue(s)), s);
  // Texts are matched exactly.
  for (const char* bad : {"Allow", "allow ", "", "learnt", "default_"}) {
    // Each text is wrong in one way: a capital, a trailing blank, nothing at all, a near spelling,
    // or the enumerator's name in place of its text.
    EXPECT_FALSE(fromRawValue<FWVerdict>(bad)) << bad;
    EXPECT_FALSE(fromRawValue<FWAppRule::Policy>(bad)) << bad;
  }
}

TEST(FWFlowIdentity, DateIsTheShortestDecimalWithPointZeroWhenWhole) {
  struct Case {
    double at;
    std::string expected;
  };
  // The hard cases are 0.1 + 0.2, which needs 17 digits to differ from 0.3, and 1e16, which must
  // be written out without an exponent.
  const Case cases[] = {
      {1700000000.0, "1700000000.0-com.example.app-example.com-443"},
      {1700000000.5, "1700000000.5-com.example.app-example.com-443"},
      {1700000000.123456, "1700000000.123456-com.example.app-example.com-443"},
      {0.1 + 0.2, "0.30000000000000004-com.example.app-example.com-443"},
      {0, "0.0-com.example.app-example.com-443"},
      {-5, "-5.0-com.example.app-example.com-443"},
      {1e16, "10000000000000000.0-com.example.app-example.com-443"},
  };
  for (const auto& c : cases) EXPECT_EQ(flow(c.at).id(), c.expected);
  EXPECT_EQ(flow(1.5, "path:/usr/bin/curl", "203.0.113.9", 80).id(), "1.5-path:/usr/bin/curl-203.0.113.9-80");
  // The shortest form reads back to the same double.
  const double odd = 1712345678.9876543;
  // Cutting at the first "-" isolates the date only because it is positive; an id that starts with
  // "-5.0" would give an empty piece.
  const std::string id = flow(odd).id();
  EXPECT_EQ(std::stod(id.substr(0, id.find('-'))), odd);
}

TEST(FWRecords, EqualityAndHashCoverEveryField) {
  // Each change of one field must make the values differ; equal values hash alike.
  const FWFlow base = flow(1700000000.25);
  // One copy for each field that flow() sets. A new field needs its own copy here, or a comparison
  // that ignores it goes unnoticed.
  std::vector<FWFlow> changed(9, base);
  changed[0].at += 1;
  changed[1].app += "x";
  changed[2].pid += 1;
  changed[3].host += "x";
  changed[4].address += "x";
  changed[5].port += 1;
  changed[6].udp = true;
  changed[7].verdict = FWVerdict::block;
  changed[8].reason = "learn";
  std::unordered_set<FWFlow> set{base};
  for (const auto& c : changed) {
    EXPECT_FALSE(c == base);
    // The lookup uses hash and equality together, so a chance collision of hashes does not fail
    // the test.
    EXPECT_EQ(set.count(c), 0u);
  }
  FWFlow copy = base;
  EXPECT_TRUE(copy == base);
  EXPECT_EQ(std::hash<FWFlow>{}(copy), std::hash<FWFlow>{}(base));

  const FWAsk ask{.id = "A", .at = 1, .app = "a", .pid = 1, .host = "h", .address = "x", .port = 1, .udp = false};
  FWAsk otherAsk = ask;
  otherAsk.udp = true;
  // Were udp left out of the hash, both values would hash alike.
  EXPECT_NE(std::hash<FWAsk>{}(ask), std::hash<FWAsk>{}(otherAsk));
  EXPECT_EQ(std::hash<FWAsk>{}(ask), std::hash<FWAsk>{}(FWAsk(ask)));

  const FWAppRule rule{.policy = FWAppRule::Policy::ask, .allowHosts = {"a"}, .name = "App"};
  FWAppRule moved = rule;
  moved.allowHosts.clear();
  moved.denyHosts = {"a"};  // the same host in the other list is another rule
  EXPECT_FALSE(moved == rule);
  // The hash has to tell which list holds "a", not just that one of them does.
  EXPECT_NE(std::hash<FWAppRule>{}(moved), std::hash<FWAppRule>{}(rule));
  FWAppRule unnamed = rule;
  unnamed.name.reset();
  FWAppRule emptyName = rule;
  emptyName.name = "";
  EXPECT_FALSE(unnamed == emptyName);

  const FWProtectState::List list{.id = "ads", .name = "Ads", .entries = 10};
  EXPECT_EQ(std::hash<FWProtectState::List>{}(list), std::hash<FWProtectState::List>{}(FWProtectState::List(list)));
  EXPECT_FALSE((FWProtectState::List{.id = "ads", .name = "Ads", .entries = 11}) == list);
}

TEST(FWFlows, TheOldestFlowsLeaveBeyondTheCap) {
  FWFlows log;
  // Times run from 0 to 3004. With 5 left in front, 0 to 4 are gone and 3004 - 5 + 1 = 3000 flows
  // remain.
  for (int i = 0; i < 3005; ++i) log.append(flow(i));
  // Stops the test on a mismatch, because front() and back() need a log that is not empty.
  ASSERT_EQ(log.flows.size(), FWFlows::kMaxFlows);
  EXPECT_EQ(log.flows.front().at, 5);
  EXPECT_EQ(log.flows.back().at, 3004);
}

TEST(RemoveAsk, RemovesEveryQuestionAndAnswerWithTheIdAndKeepsTheOrder) {
  auto ask = [](std::string id) { return FWAsk{.id = std::move(id), .at = 1}; };
  auto answer = [](std::string id) { return FWAnswer{.id = std::move(id), .verdict = FWVerdict::block}; };
  // "A" stands twice in both lists, never side by side, so a removal that stops at the first match
  // or fills the gap from the end shows up.
  FWAsks asks{.pending = {ask("A"), ask("B"), ask("A"), ask("C")},
              .answers = {answer("B"), answer("A"), answer("C"), answer("A")}};
  removeAsk("A", asks);
  EXPECT_EQ(asks, (FWAsks{.pending = {ask("B"), ask("C")}, .answers = {answer("B"), answer("C")}}));
  const FWAsks before = asks;
  removeAsk("unknown", asks);
  removeAsk("", asks);
  EXPECT_EQ(asks, before);
}

}  // namespace
}  // namespace sarn::firewall
