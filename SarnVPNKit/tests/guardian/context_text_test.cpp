// The context sentence: reason key stems, localised reasons over real table files, the who line with
// country names from ICU in English and German, the sentence, and stand-alone context records.
#include <SarnVPNKit/guardian/context_text.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace sarn::kit;
using sarn::platform::testing::TempDir;
using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

// Members are initialised in the order of declaration: the directory, then the tables, then the
// localizers that read them. Moving written below en or de would have them look for files that do
// not exist yet.
class ContextText : public ::testing::Test {
 protected:
  // The result is there only so that the call can initialise a member. Each stream is a temporary
  // that closes at the end of its statement, so the files are complete on return. The English
  // table deliberately has a text that differs from the service's "Tor node", which shows whether
  // it was consulted.
  bool writeTables() {
    std::ofstream(dir / "de.json") << R"({"guardian_reason_tor":"Tor-Knoten","guardian_reason_malware":"Schadsoftware-Host",)"
                                      R"("guardian_reason_cdn":"\u0001"})";
    std::ofstream(dir / "en.json") << R"({"guardian_reason_tor":"Onion relay"})";
    return true;
  }
  TempDir dir{"sarn-context"};
  bool written = writeTables();  // before the localizers read them
  Localizer en{dir.path(), {"en_US"}};
  Localizer de{dir.path(), {"de_DE"}};
};

// Pins the size and a few entries of the table from English text to key stem. A changed wording
// would no longer be found, since lookups match exactly, and its reason would lose its
// translation.
TEST_F(ContextText, ReasonTableIsTheServicesThirtySevenTexts) {
  const auto& table = GuardianContextText::reasonKeyByEnglish();
  EXPECT_EQ(table.size(), 37u);
  EXPECT_EQ(table.at("Controls infected devices"), "controller");
  EXPECT_EQ(table.at("One of this site's certificate authorities is no longer trusted"), "distrusted_ca_partial");
  EXPECT_EQ(table.at("Rated malicious, shared infrastructure"), "rating_malicious_demoted");
  EXPECT_EQ(table.at("Known host"), "other");
  EXPECT_EQ(table.count("known host"), 0u);  // exact, case-sensitive
}

// The key comes first, lower-cased with other characters turned into underscores, then its
// shortened stem, then the stem of the English text. "Known-Malware_Host" gives known_malware_host
// and malware, and adding "Malware host" brings no second malware. Shortening has limits:
// shared_host stays whole, and known_ is not cut down to nothing. English text in the wrong case
// adds no candidate.
TEST_F(ContextText, ReasonKeyCandidates) {
  struct Case {
    Text key, english;
    Strings want;
  } cases[] = {
      {"Known-Malware_Host", std::nullopt, {"known_malware_host", "malware"}},
      {"Known-Malware_Host", "Malware host", {"known_malware_host", "malware"}},
      {"shared_host", std::nullopt, {"shared_host"}},
      {"listed_cdn_ip", std::nullopt, {"listed_cdn_ip", "cdn"}},
      {"known_listed_tor_server", std::nullopt, {"known_listed_tor_server", "tor"}},
      {"Top site", std::nullopt, {"top_site", "top"}},
      {"vpn", "Tor node", {"vpn", "tor"}},
      {std::nullopt, "Tor node", {"tor"}},
      {std::nullopt, "tor node", {}},
      {"", std::nullopt, {}},
      {"known_", std::nullopt, {"known_"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuardianContextText::reasonKeyCandidates(c.key, c.english), c.want) << c.key.value_or("-");
}

// The candidates are tried in the table, and the English text is the fallback. For listed_cdn_ip
// the German table is reached through the stem cdn, but its entry is only the control character
// U+0001, so the English text is returned. Surrounding white space is trimmed before the lookup,
// and a text of nothing but white space counts as absent.
TEST_F(ContextText, LocalisedReason) {
  struct Case {
    const Localizer& l;
    Text key, english, want;
  } cases[] = {
      {en, "tor", "Tor node", "Tor node"},     // English needs no lookup, even with a translation
      {de, std::nullopt, "Tor node", "Tor-Knoten"},
      {de, std::nullopt, "  Tor node\n", "Tor-Knoten"},
      {de, std::nullopt, "Phishing", "Phishing"},  // no translation
      {de, "Known-Malware_Host", std::nullopt, "Schadsoftware-Host"},
      {de, "listed_cdn_ip", "Content delivery network", "Content delivery network"},  // the marker is no text
      {de, std::nullopt, " \t ", std::nullopt},
      {de, std::nullopt, std::nullopt, std::nullopt},
      {en, std::nullopt, "  ", std::nullopt},
      {en, "tor", std::nullopt, "Onion relay"},  // no English text: the table is asked
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuardianContextText::localizedReason(c.key, c.english, c.l), c.want) << c.english.value_or("-");
}

// Codes are accepted in either case but only with two letters, so "DEU" and "d" give nothing. A
// two-letter code without a country name, such as "qq", comes back upper-cased as its own name.
TEST_F(ContextText, CountryNames) {
  struct Case {
    const Localizer& l;
    Text code, want;
  } cases[] = {
      {en, "de", "Germany"}, {de, "DE", "Deutschland"}, {en, "DEU", std::nullopt}, {en, "d", std::nullopt},
      {en, std::nullopt, std::nullopt}, {en, "qq", "QQ"}, {de, "ch", "Schweiz"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianContextText::country(c.code, c.l), c.want) << c.code.value_or("-");
}

GuardianContext context(Text org, std::optional<std::int64_t> asn, Text cc) {
  GuardianContext c;
  c.org = std::move(org);
  c.asn = asn;
  c.cc = std::move(cc);
  return c;
}

// The inputs rank in the order of the arguments: the context first, the score for what the context
// lacks, then the bare country code. The who line joins organisation, AS number and country with a
// middle dot and skips absent parts, leaving no stray separator.
TEST_F(ContextText, WhoLineAndFields) {
  GuardianScore score;
  score.host = "x.test";
  score.org = "ScoreOrg";
  score.cc = "nl";
  score.label = "Tor node";
  GuardianScore serviceOnly;
  serviceOnly.service = "Svc";
  auto withRdns = context("O", 15, "de");
  withRdns.rdns = "host.example";
  withRdns.reason = "Phishing";
  const auto as0 = context("O", 0, "de");
  const auto deu = context("O", 15, "deu");
  // An organisation that is present but empty differs from an absent one: it blocks the score's
  // "ScoreOrg" and shows nothing itself. The country is absent, so the score's "nl" fills it and
  // the line reads AS7 and Netherlands.
  const auto emptyOrg = context("", 7, std::nullopt);

  // The expected value lists reason, who line and reverse DNS name in that order.
  struct Case {
    std::string name;
    GuardianContextText got, want;
  } cases[] = {
      {"all three parts", {&withRdns, nullptr, std::nullopt, en}, {"Phishing", "O \u00B7 AS15 \u00B7 Germany", "host.example"}},
      {"German", {&withRdns, nullptr, std::nullopt, de}, {"Phishing", "O \u00B7 AS15 \u00B7 Deutschland", "host.example"}},
      {"AS 0 left out", {&as0, nullptr, std::nullopt, en}, {std::nullopt, "O \u00B7 Germany", std::nullopt}},
      {"three-letter code", {&deu, nullptr, std::nullopt, en}, {std::nullopt, "O \u00B7 AS15", std::nullopt}},
      {"score without context", {nullptr, &score, std::nullopt, en}, {"Tor node", "ScoreOrg \u00B7 Netherlands", std::nullopt}},
      {"score's label localised", {nullptr, &score, std::nullopt, de}, {"Tor-Knoten", "ScoreOrg \u00B7 Niederlande", std::nullopt}},
      {"empty context org kept", {&emptyOrg, &score, std::nullopt, en}, {"Tor node", "AS7 \u00B7 Netherlands", std::nullopt}},
      {"service for org, code argument", {nullptr, &serviceOnly, "ch", en}, {std::nullopt, "Svc \u00B7 Switzerland", std::nullopt}},
      {"nothing", {nullptr, nullptr, std::nullopt, en}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // With no context argument, the context inside the score is used as if it had been passed
  // directly. It already has a reason, organisation and country, so none of the score's own values
  // show.
  GuardianScore scoreWithContext = score;
  scoreWithContext.ctx = withRdns;
  EXPECT_EQ(GuardianContextText(nullptr, &scoreWithContext, std::nullopt, en),
            GuardianContextText(&withRdns, nullptr, std::nullopt, en));
  EXPECT_TRUE(GuardianContextText().isEmpty());
  // A reverse DNS name alone makes the text non-empty, although sentence() leaves that name out.
  EXPECT_FALSE(GuardianContextText(std::nullopt, std::nullopt, "r").isEmpty());
}

// The reason ends with exactly one full stop: it is added to "Phishing" but not doubled after
// "Rated malicious.". The reverse DNS name never enters the sentence, so a text with only that
// field gives an empty string.
TEST_F(ContextText, Sentence) {
  struct Case {
    GuardianContextText text;
    std::string want;
  } cases[] = {
      {{"Phishing", "O", std::nullopt}, "Phishing. O"},
      {{"Rated malicious.", "O \u00B7 AS15", "r.example"}, "Rated malicious. O \u00B7 AS15"},
      {{"Phishing", std::nullopt, "r.example"}, "Phishing."},
      {{std::nullopt, "O", std::nullopt}, "O"},
      {{std::nullopt, std::nullopt, "r.example"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.sentence(), c.want);
}

// A record is built only if there is something to say beyond a category: the category alone gives
// none, while the same category with a country code is kept.
TEST_F(ContextText, RecordFromScore) {
  GuardianScore nl;
  nl.cc = "nl";
  GuardianScore categoryOnly;
  categoryOnly.ctx = GuardianContext{};
  categoryOnly.ctx->category = "cloud";
  // Every source is filled here to show the ranking. The context's "DE" wins over the score's "se"
  // and the argument "fr", and the score's organisation wins over its service.
  GuardianScore full;
  full.org = "ScoreOrg";
  full.service = "Svc";
  full.label = "Tor node";
  full.cc = "se";
  full.ctx = context(std::nullopt, 15, "DE");
  full.ctx->rdns = "r.example";
  full.ctx->category = "tor";
  GuardianScore serviceOnly;
  serviceOnly.service = "Svc";

  // Only the two gaps change, organisation and reason. AS number, country, reverse DNS name and
  // category stay as the context had them.
  GuardianContext fullWant = *full.ctx;
  fullWant.org = "ScoreOrg";
  fullWant.reason = "Tor node";
  GuardianContext categoryWithCode = *categoryOnly.ctx;
  categoryWithCode.cc = "fr";

  struct Case {
    std::string name;
    std::optional<GuardianContext> got, want;
  } cases[] = {
      {"score code upper-cased", GuardianContext::record(&nl, std::nullopt), context(std::nullopt, std::nullopt, "NL")},
      {"argument kept as it is", GuardianContext::record(nullptr, "nl"), context(std::nullopt, std::nullopt, "nl")},
      {"nothing", GuardianContext::record(nullptr, std::nullopt), std::nullopt},
      {"category alone", GuardianContext::record(&categoryOnly, std::nullopt), std::nullopt},
      {"category and code", GuardianContext::record(&categoryOnly, "fr"), categoryWithCode},
      {"gaps filled", GuardianContext::record(&full, "fr"), fullWant},
      {"service as org", GuardianContext::record(&serviceOnly, std::nullopt), context("Svc", std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
