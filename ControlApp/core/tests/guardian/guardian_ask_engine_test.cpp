// The question engine on fixed facts, English texts, en_US formats and a fixed clock: the
// still-checking answer, the overview's window, counts, groups, plain HTTP and upload-heavy
// sentences, the unusual lines' words and tones, today's refusals, the countries, the groups of
// the most-data answer, counters at the 64-bit limits, and the other interface's table keys.
#include <sarnvpn/guardian/guardian_ask_engine.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace sarn::app {
// googletest finds this by argument-dependent lookup, so it has to be in the namespace of the line
// type. Without it a failed comparison would print the lines as raw bytes.
void PrintTo(const GuardianAnswer::Line& line, std::ostream* out) {
  *out << "{" << line.host << " | " << line.text << " | " << guardianToneName(line.tone) << "}";
}
}  // namespace sarn::app

namespace guardian_ask_engine_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::kit::GuardianScore;
using sarn::platform::Date;
using Tone = GuardianAnswer::Line::Tone;
using Lines = std::vector<GuardianAnswer::Line>;
using Texts = std::vector<std::string>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Ages of refused rows are measured from this moment, which keeps texts such as "1 min. ago" the
// same on every run.
const Date kNow = Date::fromUnix(1797206400);  // 2026-12-14 00:00 UTC
// The answer when there is nothing to report on. The product name in it comes from the context's
// displayName.
const std::string kChecking = "SarnVPN is still checking; connect for a few minutes and ask again.";

// The defaults describe a quiet HTTPS host: equal traffic both ways, one connection, no country.
// Per-port bytes, the unusual flag and blocked connections are set afterwards by the tests that
// need them.
GuardianFlow flow(std::string host, std::int64_t up = 1000, std::int64_t down = 1000, std::int64_t connections = 1,
                  std::vector<std::int64_t> ports = {443}, std::optional<std::string> cc = {}) {
  GuardianFlow f;
  f.host = std::move(host);
  f.bytesUp = up;
  f.bytesDown = down;
  f.connections = connections;
  f.ports = std::move(ports);
  f.cc = std::move(cc);
  return f;
}

// A clear verdict leaves the host out of the unusual lines, so such a score can supply a service,
// kind or country without side effects.
GuardianScore score(std::string host, std::string verdict = "clear") {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  return s;
}

// Holds what an answer needs. The text folder doesn't exist, so texts fall back to their English
// form, and en_US fixes the number and country formats. Contexts point into this object and newId
// captures it, so it must outlive them.
struct Engine {
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};
  int ids = 0;

  // isProfile decides which refusals are credited to profiles and not to known threats. The
  // category numbers are bit positions: malware at 0 goes with a row whose bits are 1, phishing at
  // 1 with bits 2.
  GuardianAskEngine::Context context() {
    return {.texts = &texts,
            .formats = &formats,
            .displayName = "SarnVPN",
            .now = kNow,
            .english = true,
            .isProfile = [](std::string_view id) { return id == "adblock" || id == "custom:mine"; },
            .categories = {{"malware", 0}, {"phishing", 1}},  // bit positions
            .newId = [this] { return "answer-" + std::to_string(++ids); }};
  }
  // Makes a new context for each question, but the id counter lives in the engine, so two answers
  // never share an id.
  GuardianAnswer ask(GuardianQuestion q, const GuardianAskFacts& facts) {
    return GuardianAskEngine::answer(q, facts, context());
  }
};

GuardianAskFacts facts(std::vector<GuardianFlow> flows, std::vector<GuardianScore> scores = {},
                       std::int64_t sinceSecs = 3600) {
  GuardianAskFacts f;
  f.flows = GuardianFlows{.sinceSecs = sinceSecs, .flows = std::move(flows)};
  // Both arguments are passed as references and the pair builds its key before its value, so the
  // host is copied before the score is moved away. With two scores for one host, the first stays.
  for (auto& s : scores) f.cache.entries.emplace(s.host, std::move(s));
  return f;
}

// A negative age puts the row ahead of the clock.
GuardStoreRow refused(std::string host, double secondsAgo, std::string reason = "malware", std::int64_t bits = 1) {
  return {.host = std::move(host), .port = 443, .bits = bits, .reason = std::move(reason),
          .ts = kNow.adding(-secondsAgo), .refused = true, .ctx = {}};
}

TEST(GuardianAskEngine, QuestionsKeepTheirOrderRawValuesAndTitles) {
  Engine e;
  Texts raws, titles;
  for (const auto q : kGuardianQuestions) {
    raws.emplace_back(guardianQuestionRaw(q));
    titles.push_back(guardianQuestionTitle(q, e.texts));
    EXPECT_EQ(guardianQuestionFromRaw(guardianQuestionRaw(q)), q);
  }
  EXPECT_EQ(raws, (Texts{"overview", "unusual", "blocked", "world", "data"}));
  EXPECT_EQ(titles, (Texts{"What is my computer talking to?", "Anything unusual?", "What did you block today?",
                           "Where in the world?", "What uses the most data?"}));
  // The match is exact: a capital letter, a trailing space or extra punctuation gives no question.
  for (const char* bad : {"", "Overview", "overview ", "world?"}) EXPECT_EQ(guardianQuestionFromRaw(bad), std::nullopt);
}

// Two states must read the same: no report at all, and a report without a single flow. The refusal
// in both shows that even the question about blocking waits for flows.
TEST(GuardianAskEngine, WithoutAReportEveryQuestionIsStillChecking) {
  Engine e;
  GuardianAskFacts none;
  none.refusedToday = {refused("evil.example", 60)};  // refusals alone do not answer
  auto empty = facts({});
  empty.refusedToday = none.refusedToday;
  for (const auto* f : {&none, &empty}) {
    for (const auto q : kGuardianQuestions) {
      const auto a = e.ask(q, *f);
      EXPECT_EQ(a.question, q);
      EXPECT_EQ(a.sentences, Texts{kChecking});
      EXPECT_TRUE(a.lines.empty());
    }
  }
  // Every answer has its own id; the default is a version 4 UUID.
  EXPECT_NE(e.ask(GuardianQuestion::data, none).id, e.ask(GuardianQuestion::data, none).id);
  const auto id = GuardianAskEngine::randomId();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group, where a UUID carries its version.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, GuardianAskEngine::randomId());
}

// The window never goes below one minute, so 0 and -40 read like 60. Otherwise the largest fitting
// unit is used and the rest dropped: 3 days and 5000 seconds read as 3 days, and 2^62 seconds are
// 53,375,995,583,650 days with 27,904 seconds left over.
TEST(GuardianAskEngine, OverviewWindowAndCount) {
  Engine e;
  struct Case {
    std::int64_t since;
    std::string want;
  } cases[] = {
      {0, "In the last 1 minute your computer talked to 2 places."},
      {-40, "In the last 1 minute your computer talked to 2 places."},
      {60, "In the last 1 minute your computer talked to 2 places."},
      {7200, "In the last 2 hours your computer talked to 2 places."},
      {3 * 86400 + 5000, "In the last 3 days your computer talked to 2 places."},
      {std::int64_t{1} << 62, "In the last 53,375,995,583,650 days your computer talked to 2 places."},
  };
  for (const auto& c : cases) {
    const auto a = e.ask(GuardianQuestion::overview, facts({flow("a.example"), flow("b.example")}, {}, c.since));
    ASSERT_FALSE(a.sentences.empty());
    EXPECT_EQ(a.sentences[0], c.want) << c.since;
  }
}

// Plain HTTP adds up to 4: three connections from plain.example.org, and one from
// zero.example.net, whose zero connections count as one. The seven of quiet.example.org are left
// out because port 80 carried no bytes.
TEST(GuardianAskEngine, OverviewSentencesInOrder) {
  Engine e;
  auto plain = flow("plain.example.org", 500, 500, 3, {80});
  plain.portBytes = {{80, 1000}};
  auto silentPlain = flow("quiet.example.org", 0, 0, 7, {80});  // port 80 but no bytes: not counted
  auto plainNoConnections = flow("zero.example.net", 10, 10, 0, {80});
  plainNoConnections.portBytes = {{80, 20}};
  auto cdn = score("img.cdn.example", "clear");
  cdn.service = "ExampleCDN";
  cdn.cls = "cdn";
  auto bad = score("evil.example", "blocked");
  auto f = facts({flow("img.cdn.example", 10, 9000000), plain, silentPlain, plainNoConnections,
                  flow("evil.example", 10, 10, 1, {443}, "de")},
                 {cdn, bad}, 7200);
  f.refusedToday = {refused("evil.example", 60), refused("ads.example", 120, "adblock")};
  // plain.example.org and quiet.example.org form one group, example.org. example.net and
  // evil.example are tied at 20 bytes and appear in the order of their flows. The malware refusal
  // counts as a threat and the adblock one as a profile's. Germany is the only country known, so
  // it stands alone after "Mostly".
  const auto a = e.ask(GuardianQuestion::overview, f);
  EXPECT_EQ(a.question, GuardianQuestion::overview);
  EXPECT_EQ(a.sentences,
            (Texts{"In the last 2 hours your computer talked to 5 places.",
                   "Most of it is ExampleCDN (CDN), example.org, example.net, and evil.example.",
                   "4 went without encryption (plain HTTP); SarnVPN's tunnel still covers them to the exit.",
                   "1 connections to known threats were blocked today.", "1 were blocked by your profiles.",
                   "Mostly Germany.", "1 looks unusual:"}));
  // Only the unusual lines; the blocked answer's lines stay out of the overview.
  EXPECT_EQ(a.lines, (Lines{{"evil.example", "Blocked", Tone::red}}));
}

// Both limits are strict: more than 1,048,576 bytes sent, and more than three times what was
// received.
TEST(GuardianAskEngine, UploadHeavyNeedsMoreThanOneMebibyteAndThreeTimesTheDownload) {
  Engine e;
  struct Case {
    // For the largest values, three times kMax / 2 is past the 64-bit range, so the comparison
    // can't simply multiply. Three times (kMax / 3 - 1) is kMax - 4, just under the bytes sent,
    // and that one is upload-heavy.
    std::int64_t up, down;
    bool heavy;
  } cases[] = {
      {1048576, 0, false},
      {1048577, 0, true},
      {3 * 1000000, 1000000, false},  // exactly three times
      {3 * 1000000 + 1, 1000000, true},
      {2000000, -5, true},  // a negative download counts as none
      // 3 × received would wrap in 64 bits and make the destination look upload-heavy.
      {kMax, kMax / 2, false},
      {kMax, kMax / 3 - 1, true},
      {kMin, 0, false},
  };
  for (const auto& c : cases) {
    const auto a = e.ask(GuardianQuestion::overview, facts({flow("up.example", c.up, c.down)}));
    // Looks for the sentence by its opening, because the other sentences around it vary with the
    // traffic.
    const bool heavy = std::any_of(a.sentences.begin(), a.sentences.end(),
                                   [](const std::string& s) { return s.starts_with("up.example sent more"); });
    EXPECT_EQ(heavy, c.heavy) << c.up << " " << c.down;
  }
  const auto one = e.ask(GuardianQuestion::overview, facts({flow("up.example", 1048577, 0)}));
  EXPECT_NE(std::find(one.sentences.begin(), one.sentences.end(), "up.example sent more than it received (1 MB up)."),
            one.sentences.end());
  // Only the first two.
  const auto three = e.ask(GuardianQuestion::overview,
                           facts({flow("a.example", 5000000, 0), flow("b.example", 6000000, 0), flow("c.example", 7000000, 0)}));
  EXPECT_EQ(std::count_if(three.sentences.begin(), three.sentences.end(),
                          [](const std::string& s) { return s.find("sent more than it received") != std::string::npos; }),
            2);
  // The two are taken in flow order, not by size: c.example sent the most, 7 MB, and is still the
  // one left out.
  EXPECT_EQ(three.sentences.back(), "b.example sent more than it received (6 MB up).");
}

// A flow gets a line through its own unusual flag or through its score. rare.example and
// flagged.example have no flag and are listed for their scores; fine.example has neither, which
// makes five out of six flows.
TEST(GuardianAskEngine, UnusualLinesWordsAndTones) {
  Engine e;
  // Marks the flow itself as unusual, so no score is needed for it to be listed.
  auto u = [](std::string host, std::vector<std::int64_t> ports, std::int64_t blocked = 0) {
    auto f = flow(std::move(host), 1, 1, 1, std::move(ports));
    f.unusual = true;
    f.blocked = blocked;
    return f;
  };
  // Shows the full wording: "Rare" takes the place of "Unusual", then come label, country, kind
  // and outcome. A suspicious verdict gives the orange tone.
  auto rare = score("rare.example", "suspicious");
  rare.seenBy = "rare";
  rare.label = "Tracker";
  rare.cc = "de";
  rare.cls = "hosting";
  // Parts that say nothing are left out: an empty label and a kind the engine has no word for. A
  // country code without a name is shown as it stands.
  auto flagged = score("flagged.example", "blocked");  // no blocked connections, still "Blocked"
  flagged.label = "";
  flagged.cc = "1x";
  flagged.cls = "odd";
  const auto f = facts({u("web.example", {443, 80}), u("alt.example", {443, 8443}), flow("rare.example"),
                        flow("flagged.example"), u("refused.example", {22}, 3), flow("fine.example")},
                       {rare, flagged});
  // Ports 80 and 443 are not worth naming by themselves, but one other port brings in the whole
  // list, so alt.example shows 443 next to 8443. refused.example has no score and turns red
  // through its three blocked connections.
  const auto a = e.ask(GuardianQuestion::unusual, f);
  EXPECT_EQ(a.sentences, Texts{"5 looks unusual:"});
  EXPECT_EQ(a.lines, (Lines{{"web.example", "Unusual \u00B7 Not blocked", Tone::purple},
                            {"alt.example", "Unusual \u00B7 port 443, 8443 \u00B7 Not blocked", Tone::purple},
                            {"rare.example", "Rare \u00B7 Tracker \u00B7 Germany \u00B7 Hosting \u00B7 Not blocked",
                             Tone::orange},
                            {"flagged.example", "1x \u00B7 Blocked", Tone::red},
                            {"refused.example", "Unusual \u00B7 port 22 \u00B7 Blocked", Tone::red}}));
  // Five lines at most; the count covers every candidate.
  std::vector<GuardianFlow> many;
  for (int i = 0; i < 7; ++i) many.push_back(u("h" + std::to_string(i) + ".example", {443}));
  const auto seven = e.ask(GuardianQuestion::unusual, facts(many));
  EXPECT_EQ(seven.sentences, Texts{"7 looks unusual:"});
  EXPECT_EQ(seven.lines.size(), 5u);
  // Nothing unusual: the sentence when asked, nothing when the overview borrows it.
  const auto calm = facts({flow("fine.example")});
  EXPECT_EQ(e.ask(GuardianQuestion::unusual, calm).sentences, Texts{"Nothing looks unusual."});
  // With the flag false the answer is meant to be built into another one, so a sentence about
  // nothing being found would only be noise there.
  EXPECT_TRUE(GuardianAskEngine::unusualAnswer(calm, false, e.context()).sentences.empty());
}

// The sentences count rows while the lines count hosts, so the two numbers need not agree.
TEST(GuardianAskEngine, BlockedTodayCountsEveryRowAndListsEightHosts) {
  Engine e;
  // One flow is needed: without any, the question would get the still-checking answer.
  auto f = facts({flow("a.example")});
  EXPECT_EQ(e.ask(GuardianQuestion::blocked, f).sentences, Texts{"Nothing was blocked today."});
  EXPECT_TRUE(GuardianAskEngine::blockedAnswer(f, false, e.context()).sentences.empty());

  // One host twice: one line, the newer row's.
  f.refusedToday = {refused("twice.example", 60, "phishing", 2), refused("twice.example", 3600, "malware", 1)};
  // The sentence counts both rows. The line takes its category and age from the first row, 60
  // seconds old, and the malware row an hour back shows only in the count.
  auto a = e.ask(GuardianQuestion::blocked, f);
  EXPECT_EQ(a.sentences, Texts{"2 connections to known threats were blocked today."});
  EXPECT_EQ(a.lines, (Lines{{"twice.example", "Phishing \u00B7 1 min. ago", Tone::red}}));

  // Nine hosts: eight lines; the sentences count all rows, profiles apart.
  f.refusedToday.clear();
  for (int i = 0; i < 9; ++i) f.refusedToday.push_back(refused("h" + std::to_string(i) + ".example", 60.0 * (i + 1)));
  // At 30 seconds these two are the newest rows, yet the lines run from h0 to h7; they show up
  // only in the profiles' sentence.
  f.refusedToday.push_back(refused("ads.example", 30, "adblock", 0));
  f.refusedToday.push_back(refused("mine.example", 30, "custom:mine", 0));
  a = e.ask(GuardianQuestion::blocked, f);
  EXPECT_EQ(a.sentences, (Texts{"9 connections to known threats were blocked today.", "2 were blocked by your profiles."}));
  ASSERT_EQ(a.lines.size(), 8u);
  EXPECT_EQ(a.lines[0], (GuardianAnswer::Line{"h0.example", "Malware \u00B7 1 min. ago", Tone::red}));
  EXPECT_EQ(a.lines[7].host, "h7.example");
  // A row dated ahead of the clock reads as now.
  f.refusedToday = {refused("ahead.example", -7200)};
  // The row lies two hours in the future, and its negative age is held at zero.
  EXPECT_EQ(e.ask(GuardianQuestion::blocked, f).lines[0].text, "Malware \u00B7 0 sec. ago");
}

// Connections are tallied per country, with codes compared without regard to case: "us" and "FR"
// both find their names.
TEST(GuardianAskEngine, WorldTalliesConnectionsByCountry) {
  Engine e;
  // 50 % United States, 30 % Germany (the score's code wins over the flow's), 20 % France.
  auto scored = score("de.example");
  scored.cc = "de";
  auto f = facts({flow("us.example", 1, 1, 50, {443}, "us"), flow("de.example", 1, 1, 30, {443}, "fr"),
                  flow("fr.example", 1, 1, 20, {443}, "FR"), flow("none.example", 1, 1, 99)},
                 {scored});
  // Shares are taken over connections with a known country. If the 99 of none.example were
  // included, United States would hold 50 of 199, about a quarter and not half. "Mostly" names two
  // countries here, and France gets a sentence of its own.
  auto a = e.ask(GuardianQuestion::world, f);
  EXPECT_EQ(a.sentences, (Texts{"Mostly United States and Germany.", "20 connections to France."}));
  EXPECT_EQ(a.lines, (Lines{{"", "\U0001F1FA\U0001F1F8 United States \u00B7 50 connections", Tone::blue},
                            {"", "\U0001F1E9\U0001F1EA Germany \u00B7 30 connections", Tone::blue},
                            {"", "\U0001F1EB\U0001F1F7 France \u00B7 20 connections", Tone::blue}}));

  // The top country at 9 %: no "mostly"; six countries listed (two in the overview), eight lines.
  std::vector<GuardianFlow> spread;
  const char* codes[] = {"US", "DE", "FR", "GB", "NL", "JP", "IT", "ES", "SE", "NO", "FI", "PL"};
  // Eleven countries with 9 connections and Poland with 1 add up to 100, so each count is also a
  // percentage. The tied countries come out in the order of their flows.
  for (int i = 0; i < 12; ++i) spread.push_back(flow("h" + std::to_string(i) + ".example", 1, 1, i < 11 ? 9 : 1, {443}, codes[i]));
  const auto s = facts(spread);
  a = e.ask(GuardianQuestion::world, s);
  EXPECT_EQ(a.sentences, (Texts{"9 connections to United States.", "9 connections to Germany.", "9 connections to France.",
                                "9 connections to United Kingdom.", "9 connections to Netherlands.", "9 connections to Japan."}));
  EXPECT_EQ(a.lines.size(), 8u);
  const auto borrowed = GuardianAskEngine::worldAnswer(s, false, e.context());
  EXPECT_EQ(borrowed.sentences, (Texts{"9 connections to United States.", "9 connections to Germany."}));
  EXPECT_TRUE(borrowed.lines.empty());

  // No codes at all (an empty score code does not fall back to the flow's): still checking, and
  // nothing about countries in the overview. Codes no locale names read as themselves.
  auto empty = score("x.example");
  empty.cc = "";
  const auto none = facts({flow("x.example", 1, 1, 1, {443}, "de"), flow("y.example")}, {empty});
  // An empty code in the score hides the "de" of the flow, and y.example has no code at all, so no
  // country is left to tally.
  EXPECT_EQ(e.ask(GuardianQuestion::world, none).sentences, Texts{kChecking});
  EXPECT_TRUE(GuardianAskEngine::worldAnswer(none, false, e.context()).sentences.empty());
  const auto odd = facts({flow("x.example", 1, 1, 3, {443}, "usa"), flow("y.example", 1, 1, 1, {443}, "1x")});
  EXPECT_EQ(e.ask(GuardianQuestion::world, odd).sentences, (Texts{"Mostly USA and 1X."}));
  // A three-letter code has no flag. The flag part is then empty, and the space that follows it
  // stays at the front of the line.
  EXPECT_EQ(e.ask(GuardianQuestion::world, odd).lines[0].text, " USA \u00B7 3 connections");
}

// A group is named after the score's service if there is one, otherwise after the end of the host
// name: two labels as a rule, three when "co" stands before a two-character ending. That gives
// bbc.co.uk, but xx.uk for a.b.xx.uk. An IP address is kept whole.
TEST(GuardianAskEngine, GroupsSumBytesAndKeepTwoWords) {
  Engine e;
  auto a1 = score("a.stream.example", "clear");
  a1.service = "Stream";
  a1.cls = "cdn";
  auto a2 = score("b.other.example", "clear");
  a2.service = "Stream";  // one service on two hosts: one group
  a2.cls = "cloud";
  auto a3 = score("c.stream.example", "clear");
  a3.service = "Stream";
  a3.cls = "hosting";  // a third kind is not kept
  auto emptyService = score("shop.example", "clear");
  emptyService.service = "";
  emptyService.org = "Org";  // a present but empty service does not fall back
  const auto f = facts({flow("a.stream.example", 100, 100), flow("b.other.example", 50, 50), flow("c.stream.example", 1, 1),
                        flow("www.bbc.co.uk", 10, 10), flow("a.b.xx.uk", 5, 5), flow("news.bbc.co.uk.", 10, 10),
                        flow("shop.example", 1, 2), flow("zero.example", 0, 0), flow("2001:db8::1", 3, 3)},
                       {a1, a2, a3, emptyService});
  // Stream adds up 200, 100 and 2 bytes over three hosts to 302 and keeps the first two kinds it
  // meets. The two bbc.co.uk hosts make 40, the trailing dot of one being ignored. zero.example
  // carried nothing and gets no group.
  const auto groups = GuardianAskEngine::groups(f, e.texts);
  EXPECT_EQ(groups, (std::vector<GuardianAskEngine::Group>{{"Stream", 302, {"CDN", "Cloud"}},
                                                           {"bbc.co.uk", 40, {}},
                                                           {"xx.uk", 10, {}},
                                                           {"2001:db8::1", 6, {}},
                                                           {"shop.example", 3, {}}}));
  const auto data = e.ask(GuardianQuestion::data, f);
  EXPECT_EQ(data.sentences, Texts{"Most data went to:"});
  EXPECT_EQ(data.lines, (Lines{{"", "Stream \u00B7 302 bytes", Tone::blue},
                               {"", "bbc.co.uk \u00B7 40 bytes", Tone::blue},
                               {"", "xx.uk \u00B7 10 bytes", Tone::blue},
                               {"", "2001:db8::1 \u00B7 6 bytes", Tone::blue},
                               {"", "shop.example \u00B7 3 bytes", Tone::blue}}));

  // Every group at zero bytes: the sentence alone, and no "Most of it" in the overview.
  const auto zero = facts({flow("a.example", 0, 0), flow("b.example", 0, 0)});
  // Groups without bytes are dropped, so the heading is left with nothing to list beneath it.
  EXPECT_EQ(e.ask(GuardianQuestion::data, zero).lines, Lines{});
  const auto overview = e.ask(GuardianQuestion::overview, zero);
  EXPECT_TRUE(std::none_of(overview.sentences.begin(), overview.sentences.end(),
                           [](const std::string& s) { return s.starts_with("Most of it"); }));
}

// Empty labels are skipped, which turns "a..b..co..uk." into b.co.uk. A host made only of dots has
// no labels left and keeps its own text. The length of the last label is counted in characters, so
// an ending of two letters still qualifies when one of them takes more than one byte in UTF-8.
TEST(GuardianAskEngine, HostileHostsAndPortListsAnswerWithoutFault) {
  Engine e;
  struct Case {
    std::string host;
    std::string group;
  } cases[] = {
      {"", ""},
      {"....", "...."},
      {"1.2.3.4.5", "4.5"},  // not an address: labels like any name
      {"a..b..co..uk.", "b.co.uk"},
      {"www.b\u00FCcher.example.de", "example.de"},
      {"shop.\u00E9t\u00E9.co.\u00FCk", "\u00E9t\u00E9.co.\u00FCk"},  // two characters, four bytes
  };
  for (const auto& c : cases) {
    const auto f = facts({flow(c.host, 5, 5)});
    const auto groups = GuardianAskEngine::groups(f, e.texts);
    ASSERT_EQ(groups.size(), 1u) << c.host;
    EXPECT_EQ(groups[0].name, c.group) << c.host;
    // Every question must still give at least one sentence, even if it only says that nothing was
    // found.
    for (const auto q : kGuardianQuestions) EXPECT_FALSE(e.ask(q, f).sentences.empty()) << c.host;
  }
  // Ten thousand ports: every one named, in order, once.
  auto many = flow("ports.example");
  many.unusual = true;
  many.ports.clear();
  for (std::int64_t p = 1; p <= 10000; ++p) many.ports.push_back(p);
  // at() throws when there is no line, so a missing one fails the test and doesn't read past the
  // end.
  const auto line = e.ask(GuardianQuestion::unusual, facts({many})).lines.at(0).text;
  EXPECT_TRUE(line.starts_with("Unusual \u00B7 port 1, 2, 3, ")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with(", 9999, 10000 \u00B7 Not blocked"));
}

// Sums must stop at the limit. Adding kMax up to kMax down would wrap to a negative total, and
// groups with a negative total are dropped, so the biggest one would vanish.
TEST(GuardianAskEngine, CountersAtTheLimitsSaturate) {
  Engine e;
  auto huge = flow("huge.example", kMax, kMax, kMax, {443}, "us");
  huge.udpBytes = kMax;
  auto negative = flow("negative.example", kMin, kMin, kMin, {443}, "de");
  auto small = flow("small.example", 10, 10, 1, {443}, "fr");
  // Two huge flows of one group and one country: the sums hold at the limit instead of wrapping
  // negative and dropping the biggest group or country.
  auto twin = huge;
  // The twin has the same traffic and country, so the sums reach the limit a second time when the
  // two flows are joined.
  twin.host = "twin.huge.example";
  auto f = facts({huge, twin, negative, small}, {});
  auto cdn = score("twin.huge.example");
  cdn.service = "huge.example";
  f.cache.entries.emplace(cdn.host, cdn);
  const auto groups = GuardianAskEngine::groups(f, e.texts);
  // huge.example and small.example remain.
  ASSERT_EQ(groups.size(), 2u);  // the negative one is dropped
  EXPECT_EQ(groups[0], (GuardianAskEngine::Group{"huge.example", kMax, {}}));
  EXPECT_EQ(e.ask(GuardianQuestion::data, f).lines[0].text, "huge.example \u00B7 9.22 EB");
  const auto world = e.ask(GuardianQuestion::world, f);
  // The negative connection count of negative.example is taken as one, so Germany is listed with
  // the same number as France.
  EXPECT_EQ(world.sentences, (Texts{"Mostly United States.", "1 connections to Germany.", "1 connections to France."}));
  EXPECT_EQ(world.lines[0].text, "\U0001F1FA\U0001F1F8 United States \u00B7 9,223,372,036,854,775,807 connections");
  // Connections of 0 or below count as one.
  const auto http = [&] {
    // Two flows with kMax connections each push the plain HTTP sum over the limit. The bytes on
    // port 80 are needed, since a flow without them isn't counted there.
    auto p = flow("plain.example", 1, 1, kMax, {80});
    p.portBytes = {{80, 2}};
    auto q = p;
    q.host = "plain2.example";
    return facts({p, q});
  }();
  const auto overview = e.ask(GuardianQuestion::overview, http);
  EXPECT_NE(std::find(overview.sentences.begin(), overview.sentences.end(),
                      "9,223,372,036,854,775,807 went without encryption (plain HTTP); SarnVPN's tunnel still covers them to the exit."),
            overview.sentences.end());
}

// With english set to false, sentences are looked up under fixed keys such as ask_overview_count.
// Its placeholders are numbered, so a translation may reorder them: the first is the time span,
// the second the number of places.
TEST(GuardianAskEngine, OtherInterfacesUseTheTableKeys) {
  sarn::platform::testing::TempDir dir;
  std::ofstream(dir.path() / "de.json") << R"({
    "What is my phone talking to?": "Womit spricht mein Telefon?",
    "ask_overview_count": "In den letzten %1$@ sprach dein Telefon mit %2$lld Orten.",
    "Most data went to:": "Die meisten Daten gingen an:"
  })";
  // Reads the table written just above. That stream was a temporary and closed at the end of its
  // statement, so the file is complete by now.
  const sarn::kit::Localizer de(dir.path(), {"de"});
  const sarn::kit::LocaleFormats formats("de_DE");
  EXPECT_EQ(guardianQuestionTitle(GuardianQuestion::overview, de), "Womit spricht mein Telefon?");
  EXPECT_EQ(guardianQuestionTitle(GuardianQuestion::world, de), "Where in the world?");  // no entry: English
  const auto context = GuardianAskEngine::Context{.texts = &de, .formats = &formats, .displayName = "SarnVPN",
                                                  .now = kNow, .english = false, .isProfile = {}, .categories = {},
                                                  .newId = {}};
  // Both flows carry zero bytes, so the answer about data is its sentence alone and needs no
  // translated group lines. The facts hold no refusals either, so the context can leave the
  // profile check and categories empty.
  const auto f = facts({flow("a.example", 0, 0), flow("b.example", 0, 0)}, {}, 7200);
  EXPECT_EQ(GuardianAskEngine::answer(GuardianQuestion::overview, f, context).sentences[0],
            "In den letzten 2 Stunden sprach dein Telefon mit 2 Orten.");
  EXPECT_EQ(GuardianAskEngine::answer(GuardianQuestion::data, f, context).sentences, Texts{"Die meisten Daten gingen an:"});
}

}  // namespace guardian_ask_engine_test
