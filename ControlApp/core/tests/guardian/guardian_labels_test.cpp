// The labels every screen gives a destination: network kinds, verdict pills, flags, score
// summaries, joined lines and group names, including hosts no name rule expects.
#include <sarnvpn/guardian/guardian_labels.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace guardian_labels_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianScore;
using sarn::kit::Localizer;
using Opt = std::optional<std::string>;

// The directory named here is given no string table, so the labels these tests compare come out as
// the English texts themselves. The static is built on the first call and lives until the program
// ends, so the returned reference stays valid in every test.
const Localizer& english() {
  static const Localizer texts(std::filesystem::temp_directory_path() / "sarn-no-tables", {"en"});
  return texts;
}

// Each letter maps to U+1F1E6 plus its distance from A: D is 3 further on, E is 4, and the two
// code points together form the flag.
const std::string kDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // U+1F1E9 U+1F1EA

// Classes match exactly: another case, a trailing blank or an unlisted word gives no label rather
// than a default one.
TEST(GuardianLabels, OrgKinds) {
  struct Case {
    Opt cls, want;
  } cases[] = {
      {"cloud", "Cloud"},       {"cdn", "CDN"},           {"hosting", "Hosting"},
      {"isp", "Home internet"}, {"mobile", "Mobile network"}, {"edu", "Education"},
      {"gov", "Government"},    {"Cloud", std::nullopt},  {"CDN", std::nullopt},
      {"ISP", std::nullopt},    {"", std::nullopt},       {std::nullopt, std::nullopt},
      {"cloud ", std::nullopt}, {"residential", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianOrgKindLabel(c.cls, english()), c.want) << c.cls.value_or("(none)");

  // The table is keyed by the English label, not by the class, so "isp" first becomes "Home
  // internet" and only then "Heimanschluss".
  sarn::platform::testing::TempDir dir("sarn-kind-labels");
  // The temporary stream closes at the end of this statement, so the table is complete on disk
  // before the Localizer below is built.
  std::ofstream(dir / "de.json") << R"({"Home internet": "Heimanschluss"})";
  EXPECT_EQ(guardianOrgKindLabel("isp", Localizer(dir.path(), {"de"})), "Heimanschluss");
}

// Only the three exact lowercase words have a pill of their own. Everything else, "clear" and the
// empty string included, falls back to "No record", so this label is never missing.
TEST(GuardianLabels, VerdictPills) {
  struct Case {
    std::string verdict, want;
  } cases[] = {
      {"blocked", "Flagged"}, {"suspicious", "Suspicious"}, {"known", "Known"}, {"Blocked", "No record"},
      {"", "No record"},      {"clear", "No record"},       {"KNOWN", "No record"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianVerdictLabel(c.verdict), c.want) << c.verdict;
}

// A flag needs exactly two ASCII letters in either case. "AZ" covers both ends of the range,
// U+1F1E6 and U+1F1FF.
TEST(GuardianLabels, Flags) {
  struct Case {
    Opt cc, want;
  } cases[] = {
      {"DE", kDE},
      {"de", kDE},
      {"dE", kDE},
      {"AZ", "\xF0\x9F\x87\xA6\xF0\x9F\x87\xBF"},
      {"D", std::nullopt},
      {"DEU", std::nullopt},
      {"D1", std::nullopt},
      {"D ", std::nullopt},
      {"", std::nullopt},
      {"\xC3\xA9" "e", std::nullopt},  // é is not ASCII
      {"\xC3\xA9", std::nullopt},      // two bytes, one letter
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianFlagEmoji(c.cc), c.want) << c.cc.value_or("(none)");
}

// A summary is name, flag and kind in that order, and a part that yields nothing leaves no
// separator behind. With "Svc", "DEU" and "isp" the three-letter code gives no flag, so the kind
// follows the name directly.
TEST(GuardianLabels, ScoreSummaries) {
  auto score = [](Opt service, Opt org, Opt cc, Opt cls) {
    GuardianScore s;
    s.service = std::move(service);
    s.org = std::move(org);
    s.cc = std::move(cc);
    s.cls = std::move(cls);
    return s;
  };
  struct Case {
    GuardianScore score;
    std::string want;
  } cases[] = {
      {score("Svc", "Org", "de", "cdn"), "Svc \u00B7 " + kDE + " \u00B7 CDN"},
      {score(std::nullopt, "Org", std::nullopt, std::nullopt), "Org"},
      {score("", "Org", std::nullopt, "cloud"), "Cloud"},  // an empty service hides the organisation
      {score("Svc", std::nullopt, "DEU", "isp"), "Svc \u00B7 Home internet"},
      {score("Svc", std::nullopt, std::nullopt, "unknown-kind"), "Svc"},
      {score(std::nullopt, std::nullopt, "zz9", "Cloud"), ""},
      {score(std::nullopt, std::nullopt, std::nullopt, std::nullopt), ""},
      {score("Same", "Same", std::nullopt, std::nullopt), "Same"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianScoreSummary(c.score, english()), c.want);
}

// Parts are split at the separator, then empty and already seen pieces are dropped and first
// appearances keep their order. "A · B", "B", "C · A" gives A and B, skips the second B, adds C
// and skips the second A.
TEST(GuardianLabels, JoinedParts) {
  const std::string sep = " \u00B7 ";
  struct Case {
    std::vector<Opt> parts;
    std::string want;
  } cases[] = {
      {{std::nullopt, "", "A" + sep + "B", "B", "C" + sep + "A"}, "A" + sep + "B" + sep + "C"},
      {{}, ""},
      {{std::nullopt, "", std::nullopt}, ""},
      {{sep, sep + sep}, ""},
      {{"a", "A"}, "a" + sep + "A"},  // case-sensitive
      {{"A\u00B7B"}, "A\u00B7B"},      // a middle dot without blanks is no separator
      {{"A" + sep + sep + "B"}, "A" + sep + "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianJoinedParts(c.parts), c.want);
}

// Without a usable score, the name is the last two labels of the host, or three when the last has
// two characters and the one before it is on a fixed list. Address literals stay whole, as do
// hosts with at most two non-empty labels, dots included: "a..b" is returned unchanged.
TEST(GuardianGroupName, Rules) {
  auto flow = [](std::string host) {
    GuardianFlow f;
    f.host = std::move(host);
    return f;
  };
  auto score = [](Opt service, Opt org) {
    GuardianScore s;
    s.service = std::move(service);
    s.org = std::move(org);
    return s;
  };
  // 1990 letters plus the ten characters of ".b.example" make a host of 2000 characters.
  const std::string longHost = std::string(1990, 'a') + ".b.example";
  struct Case {
    std::string host;
    // Empty means that no score is passed at all, which differs from a score whose fields are all
    // missing. Both must fall back to the host.
    std::optional<GuardianScore> score;
    std::string want;
  } cases[] = {
      {"www.bbc.co.uk", std::nullopt, "bbc.co.uk"},
      {"a.b.co.uk", std::nullopt, "b.co.uk"},
      {"a.b.com.au", std::nullopt, "b.com.au"},
      {"a.b.ac.jp", std::nullopt, "b.ac.jp"},
      {"a.b.xy.uk", std::nullopt, "xy.uk"},      // third label outside the list
      {"a.b.CO.uk", std::nullopt, "CO.uk"},      // compared exactly
      {"a.b.co.ukx", std::nullopt, "co.ukx"},    // last label not two characters
      {"x.co.uk", std::nullopt, "x.co.uk"},
      {"cdn.example.com", std::nullopt, "example.com"},
      {"Cdn.Example.COM", std::nullopt, "Example.COM"},  // not case-folded
      {"example.com", std::nullopt, "example.com"},
      {"localhost", std::nullopt, "localhost"},
      {"www.example.com.", std::nullopt, "example.com"},  // trailing dot
      {"www..example.com", std::nullopt, "example.com"},  // doubled dot
      {"a..b", std::nullopt, "a..b"},
      {"..", std::nullopt, ".."},
      {"", std::nullopt, ""},
      {"...a.b.c...", std::nullopt, "b.c"},
      {"a.b.co.\xC3\xBC\x6B", std::nullopt, "b.co.\xC3\xBC\x6B"},  // "ük" has two characters
      {"192.0.2.1", std::nullopt, "192.0.2.1"},
      {"2001:db8::1", std::nullopt, "2001:db8::1"},
      {"[2001:db8::1]", std::nullopt, "[2001:db8::1]"},
      {"fe80::1%eth0.x.y", std::nullopt, "x.y"},  // a zone: not an address literal
      {"1.2.3.4.5", std::nullopt, "4.5"},
      {longHost, std::nullopt, "b.example"},
      // Scores: service, else organisation, when not empty.
      {"a.b.c.example", score("Service", "Org"), "Service"},
      {"a.b.c.example", score(std::nullopt, "Org"), "Org"},
      {"a.b.c.example", score("", "Org"), "c.example"},
      {"a.b.c.example", score(std::nullopt, ""), "c.example"},
      {"192.0.2.1", score(std::nullopt, std::nullopt), "192.0.2.1"},
      {"example.org", score(std::nullopt, std::nullopt), "example.org"},
  };
  // The pointer refers to the score inside the case itself, so it stays valid for the whole call;
  // a case without one passes null.
  for (const auto& c : cases)
    EXPECT_EQ(GuardianAskEngine::groupName(flow(c.host), c.score ? &*c.score : nullptr), c.want) << c.host;
}

}  // namespace guardian_labels_test
