// The notice detail on a real settings store in a temporary shared directory, the recording notify
// centre and a tunnel that records its messages: the pill, the context, the labels, what each
// press stores and sends, and the hostile cases.
#include <sarnvpn/guardian_home/notice_detail_model.hpp>

#include "../guardian/rules_test_support.hpp"
#include "guardian_home_test_support.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace notice_detail_test {

using namespace sarn::app;
using sarn::kit::GuardianContext;
using sarn::kit::GuardianScore;
using sarn::kit::Localizer;
using sarn::platform::Date;
using sarn::platform::testing::RecordingNotifyCenter;
using sarn::app::testing::englishTexts;
using sarn::app::testing::RecordingTunnel;
using sarn::app::testing::RulesBrand;

// Each test builds a rig, makes one or more models from it, presses, and then reads the three
// places a press can reach: the stored rules, the recorded posts and the messages held by the
// tunnel. The store changes during the press, while the model's tick moves only when the tunnel
// answers, so the tests release answers by hand to separate the two moments. Models made from one
// rig share its store and tunnel, and earlier presses stay visible to later ones. The clock is
// fixed at this value, which keeps relative times exact.
constexpr double kNow = 800000000;

// The time is counted back from the fixed clock: the default 300 gives 799999700, five minutes
// before the model's now. The context stays empty, so a test that wants one sets it on the notice
// or supplies it through a score.
GuardianNotice notice(std::string host, std::string detail = "Malware", double secsAgo = 300) {
  return {.kind = GuardianNotice::Kind::blocked, .host = std::move(host), .detail = std::move(detail),
          .at = Date{kNow - secsAgo}, .ctx = std::nullopt, .cc = std::nullopt};
}

// Sets only the host and the verdict. Tests add a context or a class when they need more than the
// pill.
GuardianScore score(std::string verdict) {
  GuardianScore s;
  s.host = "x.example";
  s.verdict = std::move(verdict);
  return s;
}

// The models get plain pointers to `notify` and `formats`, so a rig has to outlive every model it
// makes. Declaring the rig first in a test ensures that.
struct Rig {
  RulesBrand brand;
  RecordingNotifyCenter notify;
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  sarn::kit::LocaleFormats formats{"en_US"};

  // The store handle is captured by value and so stays alive as long as the model. `texts` is
  // passed as a pointer, and a localizer given here must outlive the model too.
  std::unique_ptr<NoticeDetailModel> make(GuardianNotice n, std::optional<GuardianScore> s = {},
                                          const Localizer* texts = &englishTexts()) {
    auto store = brand.store();
    return std::make_unique<NoticeDetailModel>(
        NoticeDetailServices{.store = [store] { return store; },
                             .notify = &notify,
                             .source = tunnel,
                             .texts = texts,
                             .formats = &formats,
                             .protectionName = "Shield+",
                             .now = [] { return Date{kNow}; }},
        std::move(n), std::move(s));
  }
  // Reads the store afresh, independently of any model, so it shows what was really written.
  UserRules rules() const { return userRules(brand.store().get()); }
};

// An empty verdict and a missing score are different cases: the first still shows a "No record"
// pill, the second shows none.
TEST(NoticeDetail, PillByVerdict) {
  struct Case {
    std::optional<std::string> verdict;
    bool pill;
    const char* label;
    const char* tone;
  } cases[] = {
      {"blocked", true, "Flagged", "red"},   {"suspicious", true, "Suspicious", "orange"},
      {"known", true, "Known", "blue"},      {"rare", true, "No record", "green"},
      {"", true, "No record", "green"},      {std::nullopt, false, "", "green"},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict.value_or("(no score)"));
    // A score is built only when the case has a verdict, so the last case reaches the model with
    // no score at all.
    auto m = rig.make(notice("x.example"), c.verdict ? std::optional(score(*c.verdict)) : std::nullopt);
    EXPECT_EQ(m->hasPill(), c.pill);
    EXPECT_EQ(m->pillLabel(), c.label);
    if (c.pill) {
      EXPECT_EQ(m->pillTone(), c.tone);
    }
  }
}

TEST(NoticeDetail, ContextHeadlineSummaryAndTime) {
  Rig rig;
  // No context and no score: the headline is the notice's detail; no lines, no summary.
  auto bare = rig.make(notice("x.example", "Malware", 300));
  EXPECT_EQ(bare->title(), "Shield+");
  EXPECT_EQ(bare->headline(), "Malware");
  EXPECT_TRUE(bare->contextLines().isEmpty());
  EXPECT_FALSE(bare->summary());
  // The expected text comes from the same formatter, so the wording is not fixed here. The next
  // check rules out the two sides agreeing on an empty string.
  EXPECT_EQ(bare->timeAgo(), rig.formats.relative(Date{kNow - 300}, Date{kNow}));
  EXPECT_FALSE(bare->timeAgo().empty());

  // A score with a context, the notice without: organisation and reverse name from the score.
  GuardianScore s = score("suspicious");
  GuardianContext ctx;
  ctx.org = "Hoster Ltd";
  ctx.asn = 64500;
  ctx.rdns = "vm-7.hoster.example";
  ctx.reason = "Newly registered domain";
  s.ctx = ctx;
  s.cls = "hosting";
  auto scored = rig.make(notice("x.example"), s);
  EXPECT_EQ(scored->headline(), "Newly registered domain");
  const auto lines = scored->contextLines();
  EXPECT_FALSE(lines.showsReason()) << "the reason is the headline";
  // The organisation and the network number are joined into one line: "Hoster Ltd" and 64500 give
  // "Hoster Ltd · AS64500".
  EXPECT_EQ(lines.who(), "Hoster Ltd \u00B7 AS64500");
  EXPECT_EQ(lines.rdnsLine(englishTexts()), "Reverse DNS: vm-7.hoster.example");
  EXPECT_FALSE(scored->summary()) << "a who line makes the summary redundant";

  // A score without fields but a class: no who line, so the summary shows.
  GuardianScore plain = score("known");
  plain.cls = "cdn";
  auto summarised = rig.make(notice("x.example"), plain);
  // The score has only a class, so there is nothing to build a who line from, and the class "cdn"
  // supplies the summary instead.
  EXPECT_FALSE(summarised->contextText().who);
  EXPECT_EQ(summarised->summary(), std::optional<std::string>("CDN"));
  // An empty summary is no summary.
  EXPECT_FALSE(rig.make(notice("x.example"), score("known"))->summary());

  // The notice's own context wins over the score's.
  auto own = notice("x.example");
  GuardianContext mine;
  mine.org = "Own Org";
  own.ctx = mine;
  // The contexts are not merged field by field. The score still carries number 64500, yet the line
  // is "Own Org" alone, because the notice's context replaces the other one whole.
  EXPECT_EQ(rig.make(own, s)->contextLines().who(), "Own Org");
}

// Walks one host through allow, deny and clear. Each press picks its message from the current
// lists, and each answer adds one to the tick, whatever the answer holds.
TEST(NoticeDetail, TrustAndBlockToggleTheirOwnRules) {
  Rig rig;
  auto m = rig.make(notice("example.com"));
  EXPECT_EQ(m->trustLabel(), "Trust");
  EXPECT_EQ(m->blockLabel(), "Block");

  m->trust();
  EXPECT_EQ(rig.rules(), (UserRules{{"example.com"}, {}})) << "stored before the tunnel answers";
  EXPECT_EQ(rig.notify.posts(), std::vector<std::string>{std::string(sarn::firewall::notifications::protect)});
  EXPECT_EQ(rig.tunnel->sent, std::vector<std::string>{"guardian-rule:allow:example.com"});
  // The rule is stored and the message is waiting, but no answer has been released, so the tick
  // has not moved.
  EXPECT_EQ(m->tick(), 0);
  ASSERT_TRUE(rig.tunnel->answer());
  EXPECT_EQ(m->tick(), 1);
  EXPECT_EQ(m->trustLabel(), "Trusted");

  // Trusted and Block: moves across.
  m->block();
  ASSERT_TRUE(rig.tunnel->answer());
  // A single press takes the host off the allow list and puts it on the deny list, so it is never
  // left on both.
  EXPECT_EQ(rig.rules(), (UserRules{{}, {"example.com"}}));
  EXPECT_EQ(m->trustLabel(), "Trust");
  EXPECT_EQ(m->blockLabel(), "Blocked");
  // Block again clears.
  m->block();
  ASSERT_TRUE(rig.tunnel->answer(std::nullopt)) << "a missing reply is ignored";
  EXPECT_EQ(rig.rules(), (UserRules{{}, {}}));
  EXPECT_EQ(m->blockLabel(), "Block");
  EXPECT_EQ(rig.tunnel->sent, (std::vector<std::string>{"guardian-rule:allow:example.com",
                                                        "guardian-rule:deny:example.com",
                                                        "guardian-rule:clear:example.com"}));
  // Three answers, three steps. The missing reply counted like the others.
  EXPECT_EQ(m->tick(), 3);
}

TEST(NoticeDetail, AMixedCaseHostMatchesTheNormalisedLists) {
  Rig rig;
  // Seeds the rule without a notify centre and without a model, so the tunnel's record is still
  // empty when the press comes.
  ASSERT_TRUE(setUserRule(rig.brand.store().get(), nullptr, "example.com", "allow", Date{kNow}));
  auto m = rig.make(notice("Example.COM"));
  EXPECT_TRUE(m->trusted());
  EXPECT_EQ(m->trustLabel(), "Trusted");
  // The label and the next message follow from the same lookup: the lower-cased host is already on
  // the allow list, so pressing Trust would clear it.
  EXPECT_EQ(m->trustVerdict(), "clear");
  m->trust();
  EXPECT_EQ(rig.tunnel->sent, std::vector<std::string>{"guardian-rule:clear:example.com"});
  EXPECT_EQ(rig.rules(), (UserRules{{}, {}}));
}

TEST(NoticeDetail, PressesApplyInOrderBeforeAnyReply) {
  Rig rig;
  auto m = rig.make(notice("a.example"));
  m->trust();
  m->block();  // reads the lists the trust just wrote
  m->trust();
  // All three messages are queued with no answer released, so a press neither waits for an earlier
  // reply nor replaces an earlier message.
  EXPECT_EQ(rig.tunnel->sent, (std::vector<std::string>{"guardian-rule:allow:a.example",
                                                        "guardian-rule:deny:a.example",
                                                        "guardian-rule:allow:a.example"}));
  EXPECT_EQ(rig.rules(), (UserRules{{"a.example"}, {}}));
  // Releases answers until the queue is empty, where `answer` returns false and ends the loop.
  while (rig.tunnel->answer()) {
  }
  EXPECT_EQ(m->tick(), 3);
}

// The cases share one rig, and the order matters: the empty hosts come first, so the single
// message expected for the IPv6 address also confirms that they sent nothing.
TEST(NoticeDetail, BadInput) {
  Rig rig;
  // Nothing left once normalised: nothing stored, posted or sent; labels and tick unchanged.
  for (const char* host : {"", "  *. ", "..."}) {
    SCOPED_TRACE(host);
    auto m = rig.make(notice(host));
    m->trust();
    m->block();
    EXPECT_TRUE(rig.tunnel->sent.empty());
    EXPECT_TRUE(rig.notify.posts().empty());
    EXPECT_EQ(m->tick(), 0);
    EXPECT_EQ(m->trustLabel(), "Trust");
  }
  // An IPv6 address keeps its colons in the message.
  auto v6 = rig.make(notice("2001:DB8::1"));
  v6->block();
  // The address is lower-cased like a name. It comes last in the message, so its own colons follow
  // the two separators without being escaped.
  EXPECT_EQ(rig.tunnel->sent, std::vector<std::string>{"guardian-rule:deny:2001:db8::1"});
  EXPECT_EQ(v6->blockLabel(), "Blocked");

  // The tunnel gone between press and send: stored and announced, labels move all the same.
  rig.tunnel->gone = true;
  auto gone = rig.make(notice("gone.example"));
  gone->trust();
  // A tunnel that is gone answers at once with nothing, inside the press, so the tick is already 1
  // without a released answer.
  EXPECT_EQ(gone->tick(), 1);
  EXPECT_EQ(gone->trustLabel(), "Trusted");

  // A rules value that is not JSON: both lists read empty.
  rig.brand.store()->setObject(sarn::kit::Object("{not json"), sarn::kit::GuardianMessage::rulesKey);
  // The same model showed "Trusted" a moment ago. Labels are worked out from the store on each
  // call, so they change without a press.
  EXPECT_EQ(gone->trustLabel(), "Trust");
  EXPECT_EQ(gone->blockLabel(), "Block");

  // Markup, control characters and 10 KiB: plain single lines, cut.
  auto hostile = notice("<i>x</i>\n.example", std::string(10 * 1024, 'd'));
  auto h = rig.make(hostile);
  // The line break becomes a space, so the text stays on one line. The markup is kept as literal
  // characters.
  EXPECT_EQ(h->host(), "<i>x</i> .example");
  // The text is 10240 single-byte letters, and the headline keeps the first 1024.
  EXPECT_EQ(h->headline().size(), 1024u);
}

TEST(NoticeDetail, FooterAndTitle) {
  Rig rig;
  // Without a translation the footer says "computer", while the translation key used below says
  // "phone". The lookup goes by the phone wording, so a change to that key would lose the
  // translation.
  EXPECT_EQ(rig.make(notice("x.example"))->footer(),
            "Trust lets this destination through every list. Block refuses it on this computer.");
  sarn::platform::testing::TempDir dir("sarn-detail-texts");
  std::ofstream(dir / "de.json")
      << R"({"Trust lets this destination through every list. Block refuses it on this phone.": "Vertrauen lässt zu. Blockieren sperrt auf diesem Telefon.", "Protection": "Schutz"})";
  const Localizer german(dir.path(), {"de"});
  auto de = rig.make(notice("x.example"), {}, &german);
  EXPECT_EQ(de->footer(), "Vertrauen lässt zu. Blockieren sperrt auf diesem Telefon.");
  auto store = rig.brand.store();
  // No protection name is given, so the title falls back to the translated word "Protection".
  NoticeDetailModel unnamed(NoticeDetailServices{.store = [store] { return store; }, .texts = &german},
                            notice("x.example"), std::nullopt);
  EXPECT_EQ(unnamed.title(), "Schutz");
}

}  // namespace notice_detail_test
