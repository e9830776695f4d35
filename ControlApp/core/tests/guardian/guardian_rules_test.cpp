// The rule functions over the real settings store in a temporary shared directory: normalising,
// reading damaged values, moving a host between the lists, the switch, the titles of categories
// and lists, the reason text; two processes adding rules at once, and a second process hearing
// the protect notification through the shared directory.
#include <sarnvpn/guardian/guardian_rules.hpp>

#include "rules_test_support.hpp"

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/testing/recording_notify_center.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace sarn::app {
namespace guardian_rules_test {

using kit::GuardianMessage;
using platform::testing::RecordingNotifyCenter;
using testing::englishTexts;

// The half second can be held exactly by a double, so the stored stamp may be compared for
// equality, and a stamp cut to whole seconds would show.
const platform::Date kNow = platform::Date::fromUnix(1'800'000'000.5);

// Spaces around the text, leading "*." parts, outer dots and the brackets of an IPv6 address go,
// and letters become small. "  *.*.Example.COM. " thus loses its spaces, both "*." parts and the
// last dot. A lone "*" stays because only "*." is removed, and a newline inside the text stays
// too: refusing it is the task of isStorableRuleHost.
TEST(NormalizeRuleHost, Table) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  *.*.Example.COM. ", "example.com"},
      {"*.Example.com", "example.com"},
      {"\t\nexample.com\r\n", "example.com"},
      {"...", ""},
      {".a.b.", "a.b"},
      {"*", "*"},
      {"*.", ""},
      {"", ""},
      {"   ", ""},
      {"2001:DB8::1", "2001:db8::1"},
      {"<b>x</b>", "<b>x</b>"},
      {"a\nb.example", "a\nb.example"},
      {"[2001:DB8::1].", "2001:db8::1"},
      {"\u00a0MÜNCHEN.de\u2028", "münchen.de"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeRuleHost(in), out) << in;
}

TEST(StorableRuleHost, RefusesWhatNoHostNameHolds) {
  EXPECT_TRUE(isStorableRuleHost("example.com"));
  EXPECT_TRUE(isStorableRuleHost("2001:db8::1"));
  EXPECT_TRUE(isStorableRuleHost("<b>x</b>")) << "shown as typed";
  // 253 characters is the longest a domain name can be in text form, so this and the next line sit
  // on either side of the limit.
  EXPECT_TRUE(isStorableRuleHost(std::string(253, 'a')));
  EXPECT_FALSE(isStorableRuleHost(std::string(254, 'a')));
  EXPECT_FALSE(isStorableRuleHost(""));
  EXPECT_FALSE(isStorableRuleHost("a\nb.example"));
  // The length is given because the text would otherwise end at its zero byte and be just "a".
  EXPECT_FALSE(isStorableRuleHost(std::string("a\0b", 3)));
  // The literal is split in two because "b" is also a hex digit and would be read as part of the
  // escape.
  EXPECT_FALSE(isStorableRuleHost("a\x7f" "b"));
  EXPECT_FALSE(isStorableRuleHost("\xff\xfe.example"));
}

// The lists are judged one by one. A single entry that is not text empties its own list, as the 1
// in the second row does with "a.example", while the other list is still read.
TEST(ParseUserRules, DamagedDocumentsReadAsThePartsThatHold) {
  const std::vector<std::pair<std::string, UserRules>> cases{
      {R"({"allow":["a.example"],"deny":["b.example","c.example"]})", {{"a.example"}, {"b.example", "c.example"}}},
      {R"({"allow":["a.example",1],"deny":["b.example"]})", {{}, {"b.example"}}},
      {R"({"allow":"a.example","deny":{"x":1},"other":[1]})", {}},
      {R"(["a.example"])", {}},
      {"not json", {}},
      {"", {}},
      {R"({"allow":[null]})", {}},
  };
  for (const auto& [text, rules] : cases) EXPECT_EQ(parseUserRules(text), rules) << text;
}

class RulesStoreTest : public ::testing::Test {
 protected:
  // Writes through another store instance than the one the functions are given, so they have to
  // read what some other writer left.
  void putRules(const kit::Object& value) { brand.otherStore()->setObject(value, GuardianMessage::rulesKey); }
  // Gives a null document when there is no text under the key, which no expected document equals.
  nlohmann::json storedDocument() {
    const auto text = brand.otherStore()->stringForKey(GuardianMessage::rulesKey);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  testing::RulesBrand brand;
  RecordingNotifyCenter notify;
};

TEST_F(RulesStoreTest, StoredValuesOfTheWrongKindReadAsNoRules) {
  EXPECT_EQ(userRules(nullptr), UserRules{});
  EXPECT_EQ(userRules(brand.store().get()), UserRules{}) << "no value";
  putRules(kit::Object(std::int64_t{5}));
  EXPECT_EQ(userRules(brand.store().get()), UserRules{});
  // The bytes spell an empty JSON object but are stored as data; only text is read as rules.
  putRules(kit::Object(sarn::platform::plist::Bytes{'{', '}'}));
  EXPECT_EQ(userRules(brand.store().get()), UserRules{});
  putRules(kit::Object(R"({"allow":["a.example"],"deny":[]})"));
  EXPECT_EQ(userRules(brand.store().get()), (UserRules{{"a.example"}, {}}));
  // A megabyte of hosts is still a document.
  nlohmann::json big{{"allow", nlohmann::json::array()}, {"deny", nlohmann::json::array()}};
  // Around 25 bytes for each host with its quotes and comma, which makes about a million for
  // 40000.
  for (int i = 0; i < 40000; ++i) big["deny"].push_back("host-" + std::to_string(i) + ".example.com");
  putRules(kit::Object(big.dump()));
  EXPECT_EQ(userRules(brand.store().get()).deny.size(), 40000u);
}

// The typed host is normalised first, so " A.Example " finds both copies of "a.example" in the
// deny list and removes them. It is then added behind "x.example", and the hosts that are not
// concerned keep their places.
TEST_F(RulesStoreTest, AllowingMovesTheHostOutOfTheDenyListAndStampsAndPosts) {
  putRules(kit::Object(R"({"allow":["x.example"],"deny":["a.example","b.example","a.example"],"note":"kept?"})"));
  EXPECT_TRUE(setUserRule(brand.store().get(), &notify, " A.Example ", "allow", kNow));
  EXPECT_EQ(userRules(brand.store().get()), (UserRules{{"x.example", "a.example"}, {"b.example"}}));
  const auto doc = storedDocument();
  EXPECT_FALSE(doc.contains("note")) << "the whole value is replaced";
  // The stamp is in seconds since 1970, not in those since 2001.
  EXPECT_EQ(brand.otherStore()->doubleForKey(GuardianMessage::rulesUpdatedKey), kNow.unixSeconds());
  EXPECT_EQ(notify.posts(), std::vector<std::string>{std::string(firewall::notifications::protect)});
}

TEST_F(RulesStoreTest, VerdictsOtherThanAllowAndDenyClearTheHost) {
  putRules(kit::Object(R"({"allow":["a.example"],"deny":["b.example"]})"));
  // Verdicts are compared exactly, so "Allow" and "DENY" do not add a rule but clear the host like
  // any other word.
  for (const char* verdict : {"clear", "Allow", "DENY", ""}) {
    notify.clearPosts();
    // The stamp and the posts are wiped for each verdict, so the checks below see only what this
    // pass wrote.
    brand.otherStore()->removeObjectForKey(GuardianMessage::rulesUpdatedKey);
    EXPECT_TRUE(setUserRule(brand.store().get(), &notify, "a.example", verdict, kNow));
    EXPECT_TRUE(setUserRule(brand.store().get(), &notify, "b.example", verdict, kNow));
    EXPECT_EQ(userRules(brand.store().get()), UserRules{}) << verdict;
    EXPECT_EQ(brand.otherStore()->doubleForKey(GuardianMessage::rulesUpdatedKey), kNow.unixSeconds());
    EXPECT_EQ(notify.posts().size(), 2u) << "posted even when nothing was there";
    // Puts a host back into each list, so the next verdict again has something to clear.
    setUserRule(brand.store().get(), &notify, "a.example", "allow", kNow);
    setUserRule(brand.store().get(), &notify, "b.example", "deny", kNow);
  }
}

TEST_F(RulesStoreTest, UnstorableHostsWriteAndPostNothing) {
  // The first three normalise to an empty host. The others keep their text and are refused for a
  // control character or for being longer than 253.
  for (const std::string& host : {std::string(" .. "), std::string("*."), std::string("\t"),
                                 std::string("a\nb.example"), std::string("a\0b", 3), std::string(300, 'x'),
                                 std::string(10000, 'y')}) {
    EXPECT_FALSE(setUserRule(brand.store().get(), &notify, host, "deny", kNow));
  }
  // Asked for as an object of any type, so a value of the wrong kind would be found as well.
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::rulesKey));
  EXPECT_FALSE(brand.otherStore()->objectForKey(GuardianMessage::rulesUpdatedKey));
  EXPECT_TRUE(notify.posts().empty());
}

TEST_F(RulesStoreTest, DamagedRulesAreReplacedByAWellFormedDocument) {
  // The old value is not repaired but read as the rules that hold and then written anew. In the
  // third document the 1 spoils the allow list, so "a" is not carried over.
  for (const kit::Object& damaged : {kit::Object("not json"), kit::Object(R"(["a"])"),
                                     kit::Object(R"({"allow":["a",1]})"), kit::Object(std::int64_t{3})}) {
    putRules(damaged);
    ASSERT_TRUE(setUserRule(brand.store().get(), &notify, "[2001:db8::1]", "deny", kNow));
    EXPECT_EQ(storedDocument(), nlohmann::json::parse(R"({"allow":[],"deny":["2001:db8::1"]})"));
  }
}

// The result tells whether the host was acceptable, not whether something was stored: it is true
// even when both the store and the notification centre are missing.
TEST_F(RulesStoreTest, WithoutAStoreOnlyTheNotificationGoes) {
  EXPECT_TRUE(setUserRule(nullptr, &notify, "a.example", "deny", kNow));
  EXPECT_EQ(notify.posts().size(), 1u);
  EXPECT_TRUE(setUserRule(nullptr, nullptr, "a.example", "deny", kNow));
}

// Unset is kept apart from off, so a caller can choose its own default. The number 0 and the text
// "false" are not taken for off, nor 1.0 for on.
TEST_F(RulesStoreTest, TheSwitchIsABooleanOrNothing) {
  EXPECT_EQ(guardianEnabled(nullptr), std::nullopt);
  EXPECT_EQ(guardianEnabled(brand.store().get()), std::nullopt);
  const std::vector<std::pair<kit::Object, std::optional<bool>>> cases{
      {kit::Object(false), false}, {kit::Object(true), true}, {kit::Object("false"), std::nullopt},
      {kit::Object(std::int64_t{0}), std::nullopt}, {kit::Object(1.0), std::nullopt}};
  for (const auto& [value, expected] : cases) {
    brand.otherStore()->setObject(value, GuardianMessage::enabledKey);
    EXPECT_EQ(guardianEnabled(brand.store().get()), expected);
  }
}

TEST_F(RulesStoreTest, TitlesOfListsCategoriesAndOtherKeys) {
  kit::GuardianProfile custom;
  custom.id = "custom:work";
  custom.name = "Work list";
  kit::GuardianProfileStore::setCustom({custom});
  const auto& texts = englishTexts();
  // The keys go three ways. A custom id must match a stored list exactly, so "Custom:work" does
  // not find "Work list". Known categories match in any letter case, as "ORB" shows. Anything else
  // gets spaces for its underscores and a capital first letter: "some_New_kind" becomes "Some New
  // kind", with the rest of the letters left alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"custom:work", "Work list"},         {"Malware", "Malware"},
      {"phishing", "Phishing"},             {"", "Blocked"},
      {"ORB", "Hijacked relay network"},    {"rating_malicious", "Rated malicious"},
      {"rating_malicious_demoted", "Rating malicious demoted"},
      {"Custom:work", "Custom:work"},       {"some_New_kind", "Some New kind"},
  };
  for (const auto& [key, title] : cases) EXPECT_EQ(threatCategoryTitle(key, texts), title) << key;
}

TEST_F(RulesStoreTest, ReasonTextTakesTheSmallestConfiguredBitThatIsSet) {
  const auto& texts = englishTexts();
  // Maps a category to the position of its bit, not to a mask. With positions 2 and 5 the bits
  // below are 4 + 32 = 36, and position 2 gives "Malware".
  const std::map<std::string, int> categories{{"phishing", 5}, {"malware", 2}};
  const std::uint64_t bits = (1u << 2) | (1u << 5);
  EXPECT_EQ(guardianReasonText(bits, "domain", categories, texts), "Malware");
  EXPECT_EQ(guardianReasonText(1u << 5, "domain", categories, texts), "Phishing");
  // With no bit that names a category, the kind of match decides: "domain" gives this text, and an
  // empty kind gives plain "Blocked" further down.
  EXPECT_EQ(guardianReasonText(0, "domain", categories, texts), "Known bad site");
  EXPECT_EQ(guardianReasonText(1u << 9, "domain", categories, texts), "Known bad site") << "unconfigured bit";
  EXPECT_EQ(guardianReasonText(bits, "", {}, texts), "Blocked");
  // 63 is the highest position in 64 bits. Positions 64 and -1 must be left out before any shift,
  // since shifting a 64-bit value by such an amount is undefined in C++. The next line sets every
  // bit and still finds no category.
  EXPECT_EQ(guardianReasonText(std::uint64_t{1} << 63, "", {{"phishing", 64}, {"malware", 63}}, texts), "Malware");
  EXPECT_EQ(guardianReasonText(~std::uint64_t{0}, "", {{"phishing", 64}, {"proxy", -1}}, texts), "Blocked");
  // Two keys on one bit: the smaller key decides.
  EXPECT_EQ(guardianReasonText(1u << 3, "", {{"scanner", 3}, {"proxy", 3}}, texts), "Open proxy");
}

// ---- other processes ---------------------------------------------------------------------------

int waitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives -1, so it can never pass for the 0 that the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each rule rewrites the whole document, so adding one must read and write under a lock that other
// processes respect. If both children read the same version, the later write would drop the
// other's host.
TEST_F(RulesStoreTest, TwoProcessesAddingRulesAtOnceKeepEveryHost) {
  constexpr int kHosts = 200;
  std::vector<pid_t> children;
  // Both children are started before either is waited for, so that their writes can overlap. The
  // prefixes keep their hosts apart.
  for (const char* prefix : {"a", "b"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A store of the child's own, as the app and another writer each have.
      auto store = brand.otherStore();
      for (int i = 0; i < kHosts; ++i)
        setUserRule(store.get(), nullptr, std::string(prefix) + std::to_string(i) + ".example", "deny", kNow);
      ::_exit(0);
    }
    // Reached by the parent alone, as the child leaves with _exit and so never runs the fixture's
    // cleanup.
    children.push_back(pid);
  }
  for (const pid_t pid : children) ASSERT_EQ(waitFor(pid), 0);
  const auto rules = userRules(brand.otherStore().get());
  EXPECT_TRUE(rules.allow.empty());
  ASSERT_EQ(rules.deny.size(), 2u * kHosts);
  const std::set<std::string> hosts(rules.deny.begin(), rules.deny.end());
  // The list is checked for its length and then, as a set, for repeats: 400 entries must be 400
  // different hosts.
  EXPECT_EQ(hosts.size(), 2u * kHosts);
}

// Waits for one byte on `fd`; false when none comes in a generous while (the test then fails
// rather than hangs).
bool readByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  char c = 0;
  // A closed pipe also ends the wait, but the read then returns 0, so a child that died is
  // reported without waiting for the time limit.
  return ::read(fd, &c, 1) == 1;
}

TEST_F(RulesStoreTest, ASecondProcessHearsTheProtectNotificationAfterEachWrite) {
  // The child sends one byte on "heard" when it is ready and one for each notification. "go" never
  // carries a byte: closing it is the signal to leave.
  int heard[2];
  int go[2];
  ASSERT_EQ(::pipe(heard), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  // Each side closes the ends it does not use. If the child kept its own copy of the writing end
  // of "go", its read would never see the pipe closed and it would not end.
  if (child == 0) {
    ::close(heard[0]);
    ::close(go[1]);
    // Created after the fork, so the watch belongs to the child and shares only the directory with
    // the parent.
    auto center = platform::linux_impl::InotifyNotifyCenter::create(brand.dir());
    if (!center) ::_exit(2);
    auto observation = (*center.value)->observe(firewall::notifications::protect, [&] {
      const char c = 'h';
      if (::write(heard[1], &c, 1) != 1) ::_exit(3);
    });
    (*center.value)->startThread();
    const char ready = 'r';
    // Sent only after the observer is registered and its thread started. Without this the parent's
    // first write could come before anyone listens.
    if (::write(heard[1], &ready, 1) != 1) ::_exit(3);
    // Stays until the parent closes its end.
    char c;
    while (::read(go[0], &c, 1) > 0) {
    }
    observation.cancel();
    ::_exit(0);
  }
  ::close(heard[1]);
  ::close(go[0]);
  ASSERT_TRUE(readByte(heard[0])) << "the observer did not start";
  auto poster = platform::linux_impl::InotifyNotifyCenter::create(brand.dir());
  ASSERT_TRUE(poster);
  // Each write waits for its own byte before the next, so two notifications cannot merge into one
  // and a missing one is tied to its write.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(setUserRule(brand.store().get(), poster.value->get(), "h" + std::to_string(i) + ".example",
                            i % 2 ? "allow" : "deny", kNow));
    EXPECT_TRUE(readByte(heard[0])) << "write " << i << " not heard";
  }
  ::close(go[1]);
  // The child ends with 0 only if its centre could be created and each write to the pipe worked;
  // codes 2 and 3 tell these failures apart.
  EXPECT_EQ(waitFor(child), 0);
  ::close(heard[0]);
}

}  // namespace guardian_rules_test
}  // namespace sarn::app
