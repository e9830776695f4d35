// The rules page's model over the real settings store in a temporary shared directory, sending
// through the first-party-filtered live source to the in-memory VPN service, which records every
// message and answers with a snapshot of the lists the test's tunnel holds.
#include <sarnvpn/guardian/rules_page_model.hpp>

#include "rules_test_support.hpp"

#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <platform/testing/recording_notify_center.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarn::app {
namespace rules_page_model_test {

using kit::GuardianMessage;
using testing::FakeVpnService;
using testing::ManualMainQueue;

// The saved configuration and the live source are built with the same id, so the source under test
// addresses the configuration whose status the tests change.
constexpr const char* kBundle = "com.sarnvpn.test.tunnel";

// The page changes the store and posts its notification during the call, while messages and
// replies travel through the manual queue. Each test therefore has to drain the queue before it
// looks at the message log or at a bound snapshot.
class RulesPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
    vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
    // The tunnel answers every Guardian command with its snapshot: its lists are the store's.
    vpn->reply = [this](const std::string&, const std::string&) -> std::optional<Bytes> {
      // The flag is read at each message, so a test can silence the tunnel after SetUp has run. An
      // empty optional means no reply, which differs from a reply with empty lists.
      if (!tunnelAnswers) return std::nullopt;
      // The lists are read when the message is answered, not when the lambda is made, so a reply
      // already contains the rule the page stored before sending.
      const auto rules = userRules(brand.store().get());
      kit::GuardianSnapshot snap;
      snap.enabled = true;
      snap.allow = rules.allow;
      snap.deny = rules.deny;
      const auto text = snap.toJSON().dump();
      return Bytes(text.begin(), text.end());
    };
  }

  // Several callbacks capture the fixture and read its fields when called, so a page built from
  // these must not outlive the test. The designated initializers have to keep the order in which
  // the struct declares its fields.
  RulesPageServices services() {
    return {.store = [s = brand.store()] { return s; },
            .notify = &notify,
            .source = source,
            .categories = [this] { return categories; },
            .texts = &testing::englishTexts(),
            .formats = &formats,
            .switchChanged = [this] { ++switchPosts; },
            .geoInfo = [this] { return geo; },
            .now = [] { return platform::Date::fromUnix(1'800'000'000); }};
  }
  // Keeps the text of each recorded pair in arrival order, since the tests compare the whole
  // sequence and not just its contents.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : vpn->messages) out.push_back(m.second);
    return out;
  }

  testing::RulesBrand brand;
  platform::testing::RecordingNotifyCenter notify;
  ManualMainQueue queue;
  // Members are initialized in declaration order: the queue must stand above the service that is
  // built on it, and the service above the source that is built on both.
  std::shared_ptr<FakeVpnService> vpn = std::make_shared<FakeVpnService>(queue);
  std::shared_ptr<GuardianSource> source = std::make_shared<FirstPartyFiltered>(
      std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle), [] { return std::make_shared<kit::FirstPartySet>(); });
  kit::LocaleFormats formats{"en_US"};
  std::map<std::string, int> categories;
  std::optional<kit::GuardianGeoStore::Info> geo;
  bool tunnelAnswers = true;
  int switchPosts = 0;
};

// One page is kept across all the writes, so this also shows that the switch state is not fixed at
// construction. Only a stored boolean false turns it off; the text "false" leaves it on.
TEST_F(RulesPageTest, ProtectionSwitchReadsOnUntilTheStoreHoldsFalse) {
  RulesPageModel page(services(), std::make_shared<GuardianBinding>());
  EXPECT_TRUE(page.protectionOn()) << "no key";
  brand.otherStore()->setObject(kit::Object("false"), GuardianMessage::enabledKey);
  EXPECT_TRUE(page.protectionOn()) << "a text is no switch value";
  brand.otherStore()->setBool(false, GuardianMessage::enabledKey);
  EXPECT_FALSE(page.protectionOn());
}

TEST_F(RulesPageTest, SwitchingProtectionOffWhileDisconnectedStoresFalseAndStillSends) {
  vpn->statuses["first"] = {VpnStatus::disconnected, std::nullopt};
  RulesPageModel page(services(), GuardianBinding::constantAbsent());
  page.setProtection(false);
  queue.drain();
  // Comparing the stored object tells a written false from a missing key.
  EXPECT_EQ(brand.otherStore()->objectForKey(GuardianMessage::enabledKey), platform::plist::Value(false));
  EXPECT_EQ(switchPosts, 1);
  // The tick counts the local change itself, so it reaches 1 although no message went out.
  EXPECT_EQ(page.binding().localTick(), 1);
  EXPECT_FALSE(page.snapshotBound()) << "the settings tab keeps showing the hint";
  EXPECT_FALSE(page.protectionOn());
  EXPECT_TRUE(vpn->messages.empty()) << "the live source sends only while connected";

  vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
  page.setProtection(false);
  queue.drain();
  // Exactly one message is expected: the change made while disconnected was not kept back for
  // sending after the connection returned.
  EXPECT_EQ(messages(), std::vector<std::string>{"guardian-enabled:0"});
  EXPECT_FALSE(page.snapshotBound()) << "a constant absent binding ignores the reply";
}

TEST_F(RulesPageTest, TheSwitchsReplyIsBound) {
  auto binding = std::make_shared<GuardianBinding>();
  RulesPageModel page(services(), binding);
  page.setProtection(true);
  // The reply comes through the queue, so nothing is bound until the drain below.
  EXPECT_FALSE(binding->snapshot());
  queue.drain();
  EXPECT_EQ(messages(), std::vector<std::string>{"guardian-enabled:1"});
  EXPECT_TRUE(binding->snapshot());
  EXPECT_EQ(brand.otherStore()->objectForKey(GuardianMessage::enabledKey), platform::plist::Value(true));
}

TEST_F(RulesPageTest, CategoriesFromTheConfigurationInKeyOrderWithTheirMask) {
  // The configuration's reader keeps bits 0 to 15 only; the page skips any other it is handed.
  categories = {{"phishing", 3}, {"malware", 1}, {"stray", 16}, {"negative", -1}};
  RulesPageModel page(services(), GuardianBinding::constantAbsent());
  auto list = page.categories();
  // Bits 16 and -1 are dropped, which leaves two of four entries. The map is sorted by name, so
  // malware comes before phishing whatever order they were written in.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (RulesPageModel::Category{"malware", 1, "Malware", true}));
  EXPECT_EQ(list[1], (RulesPageModel::Category{"phishing", 3, "Phishing", true}));

  // A set bit means the category is off. Phishing has bit 3, giving 8; malware adds bit 1, giving
  // 10; turning phishing on again clears 8 and leaves 2.
  page.setCategory("phishing", false);
  EXPECT_EQ(brand.otherStore()->integerForKey(GuardianMessage::categoriesOffKey), 8);
  page.setCategory("malware", false);
  EXPECT_EQ(brand.otherStore()->integerForKey(GuardianMessage::categoriesOffKey), 10);
  page.setCategory("phishing", true);
  // A name outside the configuration has no bit to change, so the mask stays 2 and no fourth
  // message appears.
  page.setCategory("unknown", false);
  queue.drain();
  EXPECT_EQ(page.offMask(), 2);
  // Each message carries the whole mask as it stood at that call, not the single change, even
  // though all three are delivered by one drain.
  EXPECT_EQ(messages(), (std::vector<std::string>{"guardian-categories:8", "guardian-categories:10",
                                                  "guardian-categories:2"}));
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::rulesUpdatedKey));
  EXPECT_EQ(page.binding().localTick(), 0) << "category replies are ignored";
}

TEST_F(RulesPageTest, TheStoredMaskIsReadAsItsLow16Bits) {
  categories = {{"a", 1}, {"b", 0}};
  // 65538 is 65536 + 2, so its low 16 bits are 2. -1 has all bits set and gives 0xFFFF, while
  // INT64_MIN has only bit 63 and gives 0. Text holding a number is read as that number, other
  // text as 0.
  const std::vector<std::pair<kit::Object, std::int64_t>> cases{
      {kit::Object(std::int64_t{65538}), 2},
      {kit::Object(std::int64_t{-1}), 0xFFFF},
      {kit::Object(std::int64_t{INT64_MIN}), 0},
      {kit::Object("2"), 2},
      {kit::Object("text"), 0},
  };
  for (const auto& [stored, mask] : cases) {
    brand.otherStore()->setObject(stored, GuardianMessage::categoriesOffKey);
    RulesPageModel page(services(), GuardianBinding::constantAbsent());
    EXPECT_EQ(page.offMask(), mask);
  }
  brand.otherStore()->setObject(kit::Object(std::int64_t{65538}), GuardianMessage::categoriesOffKey);
  RulesPageModel page(services(), GuardianBinding::constantAbsent());
  EXPECT_FALSE(page.categories()[0].on) << "bit 1 is off";
  EXPECT_TRUE(page.categories()[1].on);
  page.setCategory("b", false);
  queue.drain();
  // Turning off bit 0 adds 1 to the masked value 2. The stored result is 3 and not 65539, so the
  // next write also discards the high bits.
  EXPECT_EQ(brand.otherStore()->integerForKey(GuardianMessage::categoriesOffKey), 3);
  EXPECT_EQ(messages().back(), "guardian-categories:3");
}

TEST_F(RulesPageTest, AddTrimsBlanksStoresTheLowerCaseHostAndBindsTheReply) {
  auto binding = std::make_shared<GuardianBinding>();
  RulesPageModel page(services(), binding);
  int changes = 0;
  auto sub = page.changed().connect([&] { ++changes; });
  page.setNewDeny("  Ads.Example.COM \t");
  EXPECT_TRUE(page.canAdd());
  page.addDenied();
  EXPECT_EQ(page.newDeny(), "");
  // This and the notification are checked before the drain because neither waits for the tunnel.
  EXPECT_EQ(userRules(brand.store().get()).deny, std::vector<std::string>{"ads.example.com"});
  EXPECT_EQ(notify.posts(), std::vector<std::string>{std::string(firewall::notifications::protect)});
  queue.drain();
  EXPECT_EQ(messages(), std::vector<std::string>{"guardian-rule:deny:ads.example.com"});
  ASSERT_TRUE(binding->snapshot());
  EXPECT_EQ(binding->snapshot()->deny, std::vector<std::string>{"ads.example.com"});
  EXPECT_EQ(binding->localTick(), 1);
  EXPECT_EQ(page.ruleLists().deny, std::vector<std::string>{"ads.example.com"});
  // Only a lower bound is checked, so additional change signals do not fail the test.
  EXPECT_GE(changes, 3);
}

// The field is emptied even when the host is refused. "..." and "*." have nothing left once dots
// and wildcard labels are removed; a newline inside the text and a host of 10240 characters are
// refused too.
TEST_F(RulesPageTest, BlankAndUnstorableHostsSendNothing) {
  RulesPageModel page(services(), std::make_shared<GuardianBinding>());
  for (const std::string& text : {std::string("   "), std::string("\t \t"), std::string("..."), std::string("*."),
                                 std::string("a\nb.example"), std::string(10240, 'k')}) {
    page.setNewDeny(text);
    page.addDenied();
    EXPECT_EQ(page.newDeny(), "");
  }
  page.setNewDeny(" \t ");
  EXPECT_FALSE(page.canAdd());
  page.setNewDeny("\n");
  // canAdd tests only for blank text, so true does not promise that the host can be stored: a
  // newline inside a host is refused above.
  EXPECT_TRUE(page.canAdd()) << "only spaces and tabs count as blank";
  queue.drain();
  EXPECT_TRUE(vpn->messages.empty());
  EXPECT_TRUE(notify.posts().empty());
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::rulesKey));
  EXPECT_EQ(page.binding().localTick(), 0);
}

// The host is normalized but not escaped: letters become lower case, and outer blanks, repeated
// "*." labels and the final dot go. An IPv6 host brings its own colons, so the host is everything
// after the second colon of the message.
TEST_F(RulesPageTest, SpecialHostsTravelAsTyped) {
  RulesPageModel page(services(), std::make_shared<GuardianBinding>());
  page.applyRule("deny", "2001:DB8::1");
  page.applyRule("deny", "<b>x</b>");
  page.applyRule("deny", "  *.*.Example.COM. ");
  queue.drain();
  EXPECT_EQ(messages(), (std::vector<std::string>{"guardian-rule:deny:2001:db8::1", "guardian-rule:deny:<b>x</b>",
                                                  "guardian-rule:deny:example.com"}));
}

TEST_F(RulesPageTest, RemovingAnAllowEntryClearsItAndSendsClear) {
  // Seeding the store directly, not through the page, keeps the message log empty for the
  // comparison below.
  setUserRule(brand.store().get(), nullptr, "ok.example", "allow");
  setUserRule(brand.store().get(), nullptr, "bad.example", "deny");
  RulesPageModel page(services(), GuardianBinding::constantAbsent());
  EXPECT_EQ(page.ruleLists(), (UserRules{{"ok.example"}, {"bad.example"}}));
  page.applyRule("clear", "ok.example");
  queue.drain();
  EXPECT_EQ(messages(), std::vector<std::string>{"guardian-rule:clear:ok.example"});
  // With no snapshot bound the lists come from the store; clearing one host leaves the other list
  // alone.
  EXPECT_EQ(page.ruleLists(), (UserRules{{}, {"bad.example"}}));
  EXPECT_EQ(page.binding().localTick(), 1) << "a constant binding still counts changes";
}

TEST_F(RulesPageTest, WithoutAReplyTheTickStillAdvancesAndTheStoreHoldsTheChange) {
  tunnelAnswers = false;
  auto binding = std::make_shared<GuardianBinding>();
  RulesPageModel page(services(), binding);
  // The rule is stored without waiting for an answer, and a missing reply does not undo it.
  page.applyRule("deny", "x.example");
  queue.drain();
  EXPECT_FALSE(binding->snapshot());
  EXPECT_EQ(binding->localTick(), 1);
  EXPECT_EQ(page.ruleLists().deny, std::vector<std::string>{"x.example"});
}

TEST_F(RulesPageTest, ABoundSnapshotsListsWinOverTheStore) {
  auto binding = std::make_shared<GuardianBinding>();
  kit::GuardianSnapshot snap;
  snap.allow = {"snap-allow.example"};
  binding->set(snap);
  setUserRule(brand.store().get(), nullptr, "store.example", "deny");
  RulesPageModel page(services(), binding);
  // The snapshot replaces both lists together. The stored deny entry is not merged in, so deny
  // reads empty.
  EXPECT_EQ(page.ruleLists(), (UserRules{{"snap-allow.example"}, {}}));
}

// The binding is shared and outlives the page, so a late reply could still reach it; the page's
// end must cut that path.
TEST_F(RulesPageTest, AReplyAfterThePageIsGoneWritesNothing) {
  vpn->holdReplies = true;
  auto binding = std::make_shared<GuardianBinding>();
  {
    RulesPageModel page(services(), binding);
    page.applyRule("deny", "late.example");
    page.setProtection(false);
    // This drain has to run while the page exists, so that both messages reach the service and
    // their replies are held there.
    queue.drain();
  }
  // Taken after the page is gone, so the later comparison sees only what the released replies
  // would change.
  const auto tick = binding->localTick();
  vpn->releaseHeld();
  queue.drain();
  EXPECT_FALSE(binding->snapshot());
  EXPECT_EQ(binding->localTick(), tick);
}

TEST_F(RulesPageTest, StoreUnavailableReadsEmptySkipsWritesAndStillSends) {
  auto s = services();
  // The page gets a null store while the fixture's own stays usable, so the test can still prove
  // that neither key was written.
  s.store = [] { return std::shared_ptr<kit::SharedDefaults>(); };
  RulesPageModel page(s, GuardianBinding::constantAbsent());
  EXPECT_TRUE(page.protectionOn());
  EXPECT_EQ(page.offMask(), 0);
  page.applyRule("deny", "a.example");
  page.setProtection(false);
  queue.drain();
  EXPECT_EQ(messages(), (std::vector<std::string>{"guardian-rule:deny:a.example", "guardian-enabled:0"}));
  // Two changes were made, yet only one post is expected.
  EXPECT_EQ(notify.posts().size(), 1u) << "the notification goes without a store";
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::rulesKey));
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::enabledKey));
}

TEST_F(RulesPageTest, GeoLine) {
  const auto& texts = testing::englishTexts();
  EXPECT_EQ(RulesPageModel::geoLine(std::nullopt, texts, formats), "Regional data: not downloaded yet");
  // The two range counts are added, 1200 + 34 = 1234, and grouped by the locale.
  EXPECT_EQ(RulesPageModel::geoLine(kit::GuardianGeoStore::Info{"2026-03-05", 1200, 34}, texts, formats),
            "Regional data: Mar 5, 2026, 1,234 ranges");
  // Month 13 is no date, so the stored text is shown unchanged. The wording has no singular form,
  // hence "1 ranges".
  EXPECT_EQ(RulesPageModel::geoLine(kit::GuardianGeoStore::Info{"2026-13-40", 1, 0}, texts, formats),
            "Regional data: 2026-13-40, 1 ranges");
  // The real reader over files: none, a short file, a wrong magic.
  RulesPageModel page(RulesPageServices{.texts = &texts, .formats = &formats}, nullptr);
  EXPECT_EQ(page.geoLine(), "Regional data: not downloaded yet");
  const auto dir = kit::GuardianProfileStore::directory(true);
  ASSERT_TRUE(dir);
  // The first content is just six bytes with nothing after them; the second is longer but begins
  // differently. Either reads the same as having no file.
  for (const std::string& bytes : {std::string("SSGEO1"), std::string(40, 'x')}) {
    ASSERT_TRUE(dir->write(std::string(kit::GuardianGeoStore::fileName), bytes));
    EXPECT_EQ(page.geoLine(), "Regional data: not downloaded yet");
  }
}

}  // namespace rules_page_model_test
}  // namespace sarn::app
