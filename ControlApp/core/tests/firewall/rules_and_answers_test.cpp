// Rule edits, the protect-only switch and answers: what reaches the rules file, the asks file,
// the settings store and the notify centre, and in which order.
#include "firewall_world.hpp"

#include <SarnVPNKit/shared_keys.hpp>

#include <sarnvpn/firewall/apps_page_model.hpp>

#include <gtest/gtest.h>

namespace sarn::app::testing {
namespace {

using firewall::FWAnswer;
using firewall::FWAppRule;
using firewall::FWAsk;
using firewall::FWAsks;
using firewall::FWRules;
using firewall::FWVerdict;
using Policy = FWAppRule::Policy;
using Scope = FWAnswer::Scope;
namespace files = firewall::files;
namespace notifications = firewall::notifications;

// Drives rule edits and answers through a live controller over real files and compares three
// things: the controller's own state, the files loaded back, and the exact list of posts. An edit
// changes the rules, saves them and announces them before it returns, so the tests look at the
// result without draining the queue. An answer may first make such an edit, depending on its
// scope, and then moves its question from pending to answers in the asks file. The last tests
// reach the same paths through AppsPageModel.
constexpr const char* kApp = "org.example.Browser";

// An edit first removes the host from both lists and then appends it to the list of the verdict.
// With a.com, x.com, a.com allowed and a.com denied, an allow leaves x.com and then adds a.com,
// and the deny list ends empty.
TEST(FirewallRules, HostRulesMoveBetweenTheListsAndClearEveryCopy) {
  struct Case {
    const char* what;
    std::vector<std::string> allow, deny;
    // Neither an empty verdict nor learned has a list of its own, so both only remove the host.
    std::optional<FWVerdict> verdict;
    std::vector<std::string> allowAfter, denyAfter;
  };
  const Case cases[] = {
      {"block an allowed host", {"a.com", "b.com"}, {}, FWVerdict::block, {"b.com"}, {"a.com"}},
      {"allow a denied host", {}, {"a.com"}, FWVerdict::allow, {"a.com"}, {}},
      {"clear", {"a.com"}, {"c.com"}, std::nullopt, {}, {"c.com"}},
      {"learned clears too", {"a.com"}, {}, FWVerdict::learned, {}, {}},
      {"every copy goes", {"a.com", "x.com", "a.com"}, {"a.com"}, FWVerdict::allow, {"x.com", "a.com"}, {}},
      {"exact text only", {"A.com", "a.com."}, {}, FWVerdict::block, {"A.com", "a.com."}, {"a.com"}},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    w.save(FWRules{.apps = {{kApp, FWAppRule{.allowHosts = c.allow, .denyHosts = c.deny}}}}, files::rules);
    auto fw = w.make();
    fw->setHostRule(kApp, "a.com", c.verdict);
    const auto& rule = fw->rules().apps.at(kApp);
    EXPECT_EQ(rule.allowHosts, c.allowAfter) << c.what;
    EXPECT_EQ(rule.denyHosts, c.denyAfter) << c.what;
    // Compares whole rule sets, including the time stamp, so memory and file cannot drift apart
    // unnoticed.
    EXPECT_EQ(w.load<FWRules>(files::rules), fw->rules()) << c.what;
    // Exactly one post: building the controller announces nothing.
    EXPECT_EQ(w.notify->posts(), std::vector<std::string>{"com.sarnvpn.firewall.rules"}) << c.what;
  }
}

TEST(FirewallRules, TheDenyListIsLookedAtFirst) {
  FirewallWorld w;
  w.save(FWRules{.apps = {{kApp, FWAppRule{.allowHosts = {"a.com", "b.com"}, .denyHosts = {"a.com"}}}}}, files::rules);
  auto fw = w.make();
  // The host is in both lists here, and the block wins.
  EXPECT_EQ(fw->hostRule(kApp, "a.com"), FWVerdict::block);
  EXPECT_EQ(fw->hostRule(kApp, "b.com"), FWVerdict::allow);
  EXPECT_EQ(fw->hostRule(kApp, "c.com"), std::nullopt);
  // An app without a rule gives no verdict and is not an error.
  EXPECT_EQ(fw->hostRule("org.example.Other", "a.com"), std::nullopt);
}

TEST(FirewallRules, AnEditOfAnAppWithoutARuleStartsFromTheDefaultAndNamesIt) {
  FirewallWorld w;
  w.apps->applications[kApp] = {.name = "Browser", .icon = "browser"};
  auto fw = w.make();
  fw->setRoute(kApp, FWAppRule::Route::vpn);
  const auto saved = w.load<FWRules>(files::rules);
  ASSERT_TRUE(saved);
  // Fields the edit did not set keep their defaults, and the name comes from the app directory.
  EXPECT_EQ(saved->apps.at(kApp), (FWAppRule{.policy = Policy::default_, .route = FWAppRule::Route::vpn, .name = "Browser"}));
  // The queue has not been advanced, so the clock still gives the same value and an exact
  // comparison holds.
  EXPECT_EQ(saved->updatedAt, std::optional(w.now()));
  ASSERT_EQ(fw->apps().size(), 1u);  // the rebuild brings the rule-only app in
  EXPECT_EQ(fw->apps()[0].name, "Browser");
  // Every edit keeps the other fields.
  fw->setPolicy(kApp, Policy::ask);
  // The route set before must survive the change of policy.
  EXPECT_EQ(fw->rules().apps.at(kApp).route, FWAppRule::Route::vpn);
  EXPECT_EQ(fw->apps()[0].policy, Policy::ask);
}

TEST(FirewallRules, RulesChangedByAPageAreSavedAndAnnounced) {
  FirewallWorld w;
  auto fw = w.make();
  // Moves the clock on, so that a time stamp taken when the controller was built would not match.
  w.queue.advance(std::chrono::seconds(5));
  // Both changes are made in one call, so they share one save and one post.
  fw->changeRules([](FWRules& r) {
    r.mode = FWRules::Mode::enforce;
    r.useProtectMode = false;
  });
  const auto saved = w.load<FWRules>(files::rules);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->mode, FWRules::Mode::enforce);
  EXPECT_FALSE(saved->useProtectMode);
  EXPECT_EQ(saved->updatedAt, std::optional(w.now()));
  EXPECT_EQ(w.notify->posts(), std::vector<std::string>{"com.sarnvpn.firewall.rules"});
}

TEST(FirewallRules, ProtectOnlyIsStoredExportedAndAnnouncedEvenWhenUnchanged) {
  FirewallWorld w;
  auto fw = w.make();
  // Building the controller may already have read the list, so reads are counted from here.
  const int reads = w.firstPartyReads;
  int changes = 0;
  auto sub = fw->changed().connect([&] { ++changes; });
  // The repeated true is deliberate: setting the same value again must still store, signal and
  // announce it, which gives three of each below.
  for (bool on : {true, true, false}) {
    fw->setProtectOnly(on);
    EXPECT_EQ(fw->protectOnly(), on);
    // The presence check tells a stored false from a key that was never written.
    EXPECT_EQ(w.runtime->defaults()->objectForKey(kit::SharedKeys::protectOnly.name).has_value(), true);
    EXPECT_EQ(w.runtime->defaults()->boolForKey(kit::SharedKeys::protectOnly.name), on);
  }
  EXPECT_EQ(changes, 3);  // one per assignment
  EXPECT_EQ(w.firstPartyReads, reads + 3);
  EXPECT_EQ(w.notify->posts(), std::vector<std::string>(3, "com.sarnvpn.firewall.protect"));
}

TEST(FirewallAnswers, AOnceAnswerWritesNoRuleAndKeepsEarlierAnswersOfTheSameId) {
  FirewallWorld w;
  const FWAsk a = w.ask("a", 2), b = w.ask("b", 1);
  // Has the id of a question that is still pending, so the new answer must be added after it and
  // must not replace it.
  const FWAnswer earlier{.id = "a", .verdict = FWVerdict::block, .scope = Scope::once};
  w.askFile({a, b}, {earlier});
  auto fw = w.make();
  fw->answer(a, FWVerdict::allow, Scope::once);
  // The rules file was never created, so nothing may load here.
  EXPECT_FALSE(w.load<FWRules>(files::rules));
  EXPECT_EQ(fw->asks(), std::vector<FWAsk>{b});
  const auto file = w.load<FWAsks>(files::asks);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->pending, std::vector<FWAsk>{b});
  EXPECT_EQ(file->answers, (std::vector<FWAnswer>{earlier, {.id = "a", .verdict = FWVerdict::allow, .scope = Scope::once}}));
  EXPECT_EQ(w.notify->posts(), std::vector<std::string>{"com.sarnvpn.firewall.asks"});
  // The notifier hears the shorter list at once.
  ASSERT_FALSE(w.notifier.handed.empty());
  EXPECT_EQ(w.notifier.handed.back(), std::vector<std::string>{"b"});
  // An ask no longer pending in the file still gets its answer.
  fw->answer(w.ask("gone", 1), FWVerdict::block, Scope::once);
  // Two answers were in the file, and the one for the unknown question makes three.
  EXPECT_EQ(w.load<FWAsks>(files::asks)->answers.size(), 3u);
}

// The rule of a host- or app-scoped answer is written and announced before the asks file changes.
TEST(FirewallAnswers, TheRuleComesBeforeTheAnswerInTheFilesAndTheNotifications) {
  // An app-scoped answer sets the policy once and then answers every question for once: one rules
  // post and three asks posts. A host-scoped answer needs a rule for each question, since the
  // hosts differ, so the posts alternate. A once answer leaves the rules alone.
  struct Case {
    const char* what;
    Scope scope;
    FWVerdict verdict;
    std::vector<std::string> posts;
    std::vector<FWAnswer> answers;
    Policy policy;
    std::vector<std::string> allowHosts, denyHosts;
  };
  const std::string R = "com.sarnvpn.firewall.rules", A = "com.sarnvpn.firewall.asks";
  const Case cases[] = {
      {"app, block", Scope::app, FWVerdict::block, {R, A, A, A},
       {{"1", FWVerdict::block, Scope::once}, {"2", FWVerdict::block, Scope::once}, {"3", FWVerdict::block, Scope::once}},
       Policy::block, {}, {}},
      {"app, learned counts as allow", Scope::app, FWVerdict::learned, {R, A, A, A},
       {{"1", FWVerdict::learned, Scope::once}, {"2", FWVerdict::learned, Scope::once}, {"3", FWVerdict::learned, Scope::once}},
       Policy::allow, {}, {}},
      {"host, allow", Scope::host, FWVerdict::allow, {R, A, R, A, R, A},
       {{"1", FWVerdict::allow, Scope::host}, {"2", FWVerdict::allow, Scope::host}, {"3", FWVerdict::allow, Scope::host}},
       Policy::default_, {"one.com", "two.com", "three.com"}, {}},
      {"once, block", Scope::once, FWVerdict::block, {A, A, A},
       {{"1", FWVerdict::block, Scope::once}, {"2", FWVerdict::block, Scope::once}, {"3", FWVerdict::block, Scope::once}},
       Policy::default_, {}, {}},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    // The ages 3, 2 and 1 put the questions in the order of their ids, which the expected answers
    // follow.
    const std::vector<FWAsk> group{w.ask("1", 3, kApp, "one.com"), w.ask("2", 2, kApp, "two.com"), w.ask("3", 1, kApp, "three.com")};
    w.askFile(group);
    auto fw = w.make();
    // At each rules post, the asks file must not yet hold the answer of that round.
    std::vector<std::size_t> answersAtRulesPost;
    // Runs while the controller is posting and so sees the asks file in the middle of an answer.
    // The returned watch is kept for as long as the answers are given.
    auto watch = w.notify->observe(notifications::rules, [&] {
      answersAtRulesPost.push_back(w.load<FWAsks>(files::asks)->answers.size());
    });
    fw->answer(group, c.verdict, c.scope);
    EXPECT_EQ(w.notify->posts(), c.posts) << c.what;
    // Before round i the file must hold i answers: 0, 1, 2 for the host scope and a single 0 for
    // the app scope. A once answer posts no rules, so the loop has nothing to compare.
    for (std::size_t i = 0; i < answersAtRulesPost.size(); ++i) EXPECT_EQ(answersAtRulesPost[i], i) << c.what;
    const auto file = w.load<FWAsks>(files::asks);
    EXPECT_TRUE(file->pending.empty()) << c.what;
    EXPECT_EQ(file->answers, c.answers) << c.what;
    EXPECT_TRUE(fw->asks().empty()) << c.what;
    // The once case leaves no rules file, so defaults stand in and the same comparisons fit every
    // case.
    const auto rules = w.load<FWRules>(files::rules).value_or(FWRules());
    const auto rule = rules.apps.contains(kApp) ? rules.apps.at(kApp) : FWAppRule{};
    EXPECT_EQ(rule.policy, c.policy) << c.what;
    EXPECT_EQ(rule.allowHosts, c.allowHosts) << c.what;
    EXPECT_EQ(rule.denyHosts, c.denyHosts) << c.what;
  }
}

// The page and the notifications answer with what the controller shows, which each answer replaces.
TEST(FirewallAnswers, AnswersMayBeGivenWithTheShownQuestionsThemselves) {
  FirewallWorld w;
  w.askFile({w.ask("1", 3, kApp, "one.com"), w.ask("2", 2, kApp, "two.com"), w.ask("3", 1, "org.example.Other")});
  auto fw = w.make();
  fw->answer(fw->asks()[0], FWVerdict::allow, Scope::host);
  EXPECT_EQ(fw->asks().size(), 2u);
  // The group passed in is the controller's own list, and answering it shortens that list, so
  // answering must not depend on entries it has just removed.
  fw->answer(fw->asks(), FWVerdict::block, Scope::once);
  EXPECT_TRUE(fw->asks().empty());
  const auto file = w.load<FWAsks>(files::asks);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->answers, (std::vector<FWAnswer>{{"1", FWVerdict::allow, Scope::host}, {"2", FWVerdict::block, Scope::once},
                                                  {"3", FWVerdict::block, Scope::once}}));
  // The later block was for once, so it adds no rule beside the one from the host-scoped allow.
  EXPECT_EQ(fw->rules().apps.at(kApp).allowHosts, std::vector<std::string>{"one.com"});
}

TEST(FirewallAnswers, ARuleOnlyAppKeepsItsStoredNameUntilTheNextEdit) {
  FirewallWorld w;
  w.apps->applications["org.example.Tool"] = {.name = "New Name", .icon = std::nullopt};
  // The stored name differs from the app directory's on purpose, to show which one is used.
  w.save(FWRules{.apps = {{"org.example.Tool", FWAppRule{.policy = Policy::allow, .name = "Old Name"}}}}, files::rules);
  auto fw = w.make();
  ASSERT_EQ(fw->apps().size(), 1u);
  EXPECT_EQ(fw->apps()[0].name, "Old Name");
  EXPECT_EQ(fw->apps()[0].policy, Policy::allow);
  fw->setPolicy("org.example.Tool", Policy::block);
  // The edit looked the name up again, and the rule in the file takes it too.
  EXPECT_EQ(fw->apps()[0].name, "New Name");
  EXPECT_EQ(w.load<FWRules>(files::rules)->apps.at("org.example.Tool").name, std::optional<std::string>("New Name"));
}

}  // namespace
}  // namespace sarn::app::testing

namespace sarn::app::testing {
namespace {

// The Apps page's toolbar and question bar over the live controller.
TEST(AppsPageAnswers, AlwaysBlockThisAppSetsThePolicyOnceAndAnswersEachQuestionOnce) {
  FirewallWorld w;
  w.askFile({w.ask("1", 3, kApp, "one.com"), w.ask("2", 2, kApp, "two.com"), w.ask("3", 1, "org.example.Other")});
  auto fw = w.make();
  platform::testing::TempDir strings{"sarn-apps-strings"};
  // The directory is empty, so the English texts expected below do not come from a string file.
  kit::Localizer texts{strings.path(), {"en"}};
  const AppsPageModel page({.fw = *fw, .tunnel = VpnState::disconnected(), .displayName = "SarnVPN", .texts = texts});
  // The page shows one app's questions at a time: the two of the first app form the group, and the
  // third question counts as one more app waiting.
  const auto bar = page.questionBar([&](const std::string& app) { return fw->appIdentity(app).name; });
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->group.app, kApp);
  EXPECT_EQ(bar->waiting, "1 more app waiting");
  // The choice is taken by position, so its title is checked before it is used.
  const auto blockApp = bar->block.back();
  EXPECT_EQ(blockApp.title, "Always block this app");
  w.notify->clearPosts();
  // Although the group has two questions, the policy is saved once, and each question then gets an
  // answer of scope once: one rules post followed by two asks posts.
  AppsPageModel::answer(*fw, bar->group, blockApp);
  EXPECT_EQ(fw->rules().apps.at(kApp).policy, Policy::block);
  EXPECT_EQ(w.notify->posts(), (std::vector<std::string>{"com.sarnvpn.firewall.rules", "com.sarnvpn.firewall.asks",
                                                         "com.sarnvpn.firewall.asks"}));
  EXPECT_EQ(w.load<FWAsks>(files::asks)->answers,
            (std::vector<FWAnswer>{{"1", FWVerdict::block, Scope::once}, {"2", FWVerdict::block, Scope::once}}));
  ASSERT_EQ(fw->asks().size(), 1u);
  EXPECT_EQ(fw->asks()[0].app, "org.example.Other");
  // The page reads the live controller, so the same object now shows the remaining app. With no
  // other app behind it the waiting text is empty.
  EXPECT_EQ(page.questionBar([](const std::string& app) { return app; })->waiting, "");
}

TEST(AppsPageAnswers, EnforceThenLearnSavesTwiceAndEndsInLearn) {
  FirewallWorld w;
  auto fw = w.make();
  w.notify->clearPosts();
  // The file is read after each switch, so each must be saved at once; two quick changes may not
  // be merged into one save or one post.
  AppsPageModel::setMode(*fw, FWRules::Mode::enforce);
  EXPECT_EQ(w.load<FWRules>(files::rules)->mode, FWRules::Mode::enforce);
  AppsPageModel::setMode(*fw, FWRules::Mode::learn);
  EXPECT_EQ(w.load<FWRules>(files::rules)->mode, FWRules::Mode::learn);
  EXPECT_EQ(fw->rules().mode, FWRules::Mode::learn);
  EXPECT_EQ(w.notify->posts(), (std::vector<std::string>{"com.sarnvpn.firewall.rules", "com.sarnvpn.firewall.rules"}));
  AppsPageModel::setProtectMode(*fw, false);
  EXPECT_FALSE(w.load<FWRules>(files::rules)->useProtectMode);
}

}  // namespace
}  // namespace sarn::app::testing
