// Device eSIM records read leniently, the phase table, usage fractions and QR modules.
#include <sarnvpn/esim/device_esim.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using json = nlohmann::json;
using sarn::platform::Date;

// Feeds hand-written JSON to the eSIM and usage decoders and compares the resulting fields, then
// checks the answers worked out from a record: fractions, phase, calls and texts, and QR modules.
// The fixture holds the locales and a decode helper fixed to English, because names and plan lines
// are put into a language during decoding. The tests of worked-out answers build their records
// directly instead, so that one rule can be varied at a time.
class DeviceESims : public ::testing::Test {
 protected:
  std::optional<ESim> decode(const json& j) const { return ESim::fromJSON(j, locales.en); }
  sarn::app::esim::testing::TestLocales locales;
};

TEST_F(DeviceESims, OnlyAnICCIDDecodes) {
  const auto e = decode(json{{"iccid", "8901"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->iccid, "8901");
  // Absent texts become empty strings, while the absent optional fields checked below stay
  // nullopt.
  for (const auto* text : {&e->orderId, &e->planSlug, &e->destinationId, &e->line, &e->destination, &e->flag,
                           &e->status, &e->lpa, &e->smdp, &e->matchingID, &e->apn})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(e->usage, std::nullopt);
  EXPECT_EQ(e->createdAt, std::nullopt);
  EXPECT_EQ(e->msisdn, std::nullopt);
  // With flag, destination and line empty, only the joining text is left: the space after the
  // flag, then the dot with a space on each side.
  EXPECT_EQ(e->titleText(), "  \u00B7 ");
  // Without a text iccid there is no record at all; a number, null or a value that is not an
  // object gives nothing.
  for (const json& bad : {json::object(), json{{"iccid", 5}}, json{{"iccid", nullptr}}, json::array(), json("x")})
    EXPECT_FALSE(decode(bad)) << bad;
}

TEST_F(DeviceESims, NamesAndLinesAreWorkedOutWhileDecoding) {
  // The sent name "France!" must lose to the name found for the id FR, and 1536 MB must become
  // 1536 / 1024 = 1.5 GB, written with a decimal comma in German.
  const json j{{"iccid", "1"}, {"destination_id", "FR"}, {"destination", "France!"}, {"line", "1536 MB \u00B7 7 days"},
               {"flag", "F"}, {"created_at", "2026-03-01"}};
  const auto en = decode(j);
  const auto de = ESim::fromJSON(j, locales.de);
  EXPECT_EQ(en->destination, "France");
  EXPECT_EQ(de->destination, "Frankreich");
  EXPECT_EQ(en->line, "1.5 GB \u00B7 7 days");
  EXPECT_EQ(de->line, "1,5 GB \u00B7 7 Tage");
  EXPECT_EQ(en->titleText(), "F France \u00B7 1.5 GB \u00B7 7 days");
  // A date without a time is read as midnight UTC.
  EXPECT_EQ(en->createdAt, WireDate::parse("2026-03-01T00:00:00Z"));
  // An id that names no country keeps the destination text that was sent.
  EXPECT_EQ(decode(json{{"iccid", "1"}, {"destination_id", "mars"}, {"destination", "Mars"}})->destination, "Mars");
}

TEST_F(DeviceESims, TextFieldsFailOnOtherTypesLenientFieldsDoNot) {
  for (const char* key : {"order_id", "plan_slug", "destination_id", "line", "destination", "flag", "status", "lpa",
                          "smdp", "matching_id", "apn", "qrcode_url", "apple_install_url", "install_guide_url"}) {
    // A wrong type in one of these fields rejects the whole eSIM, while null counts as absent.
    EXPECT_FALSE(decode(json{{"iccid", "1"}, {key, 5}})) << key;
    EXPECT_TRUE(decode(json{{"iccid", "1"}, {key, nullptr}})) << key;
  }
  // Every lenient field with a wrong type: the eSIM stays, each field absent.
  const json wrong{{"iccid", "1"}, {"usage", "lots"}, {"created_at", 5}, {"level", 1}, {"days", "7"},
                   {"voice_min", true}, {"sms", json::array()}, {"rechargeable", "yes"}, {"topup_grace_days", 7.5},
                   {"msisdn", 5}, {"number", false}};
  const auto e = decode(wrong);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->usage, std::nullopt);
  EXPECT_EQ(e->createdAt, std::nullopt);
  EXPECT_EQ(e->level, std::nullopt);
  EXPECT_EQ(e->days, std::nullopt);
  EXPECT_EQ(e->voiceMin, std::nullopt);
  EXPECT_EQ(e->sms, std::nullopt);
  EXPECT_EQ(e->rechargeable, std::nullopt);
  EXPECT_EQ(e->topupGraceDays, std::nullopt);
  EXPECT_EQ(e->msisdn, std::nullopt);

  // 7.0 passes because it is whole. 7.5, a text and 1e30, which is beyond 64 bits, leave the field
  // absent without failing the eSIM.
  struct Case {
    json value;
    std::optional<std::int64_t> want;
  } days[] = {{7, 7}, {7.0, 7}, {7.5, std::nullopt}, {"7", std::nullopt}, {1e30, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : days) EXPECT_EQ(decode(json{{"iccid", "1"}, {"days", c.value}})->days, c.want) << c.value;

  struct URLCase {
    json value;
    std::optional<std::string> want;
  } urls[] = {{"", std::nullopt}, {"not a url", std::nullopt}, {"https://x.example/i", "https://x.example/i"}};
  // Text that is no URL only drops the link; a number in the same field fails the record, as the
  // first loop shows.
  for (const auto& c : urls) EXPECT_EQ(decode(json{{"iccid", "1"}, {"install_guide_url", c.value}})->installGuideURL, c.want);
  EXPECT_EQ(decode(json{{"iccid", "1"}, {"created_at", "yesterday"}})->createdAt, std::nullopt);
}

// msisdn decides whenever it is text, even empty text; null or a wrong type passes the choice on
// to number. An empty result then becomes nullopt, so an empty msisdn beside "+1" gives no number
// at all.
TEST_F(DeviceESims, PhoneNumberFromMsisdnElseNumber) {
  struct Case {
    json j;
    std::optional<std::string> want;
  } cases[] = {
      {{{"msisdn", ""}, {"number", "+1"}}, std::nullopt},  // an empty text still decides
      {{{"msisdn", nullptr}, {"number", "+1"}}, "+1"},
      {{{"msisdn", 5}, {"number", "+1"}}, "+1"},
      {{{"msisdn", "+2"}, {"number", "+1"}}, "+2"},
      {{{"number", "+1"}}, "+1"},
      {{{"number", ""}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (auto c : cases) {
    // Added here so that the rows list only the fields under test; without it decode would return
    // nothing to dereference.
    c.j["iccid"] = "1";
    EXPECT_EQ(decode(c.j)->msisdn, c.want) << c.j;
  }
}

TEST_F(DeviceESims, UsageFiguresAreReadFieldByField) {
  // The status is put into upper case. Voice and text counts are cut toward zero, so 12.9 gives 12
  // and -0.5 gives 0, unlike days, where a fraction makes the field absent. A text or a number out
  // of range gives no count.
  const auto u = Usage::fromJSON(json::parse(R"({"remaining":512.5,"total":1024,"status":"finished",
    "is_unlimited":true,"expired_at":"2026-03-01T00:00:00Z","remaining_voice":12.9,"total_voice":-0.5,
    "remaining_text":"3","total_text":1e30,"recycled":true,"recycled_at":"2026-02-01","grace_until":"x"})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->remaining, 512.5);
  EXPECT_EQ(u->total, 1024);
  EXPECT_EQ(u->status, "FINISHED");
  EXPECT_TRUE(u->isUnlimited);
  EXPECT_EQ(u->expiresAt, WireDate::parse("2026-03-01"));
  EXPECT_EQ(u->remainingVoice, 12);
  EXPECT_EQ(u->totalVoice, 0);
  EXPECT_EQ(u->remainingText, std::nullopt);
  EXPECT_EQ(u->totalText, std::nullopt);
  EXPECT_EQ(u->recycled, true);
  EXPECT_EQ(u->recycledAt, WireDate::parse("2026-02-01"));
  EXPECT_EQ(u->graceUntil, std::nullopt);
  // Wrong types cost only their own field: plain fields fall back to 0, empty text or false,
  // optional ones to nullopt.
  const auto wrong = Usage::fromJSON(json::parse(R"({"remaining":"1","total":null,"status":5,"is_unlimited":"y",
    "expired_at":7,"remaining_voice":-7,"recycled":"no"})"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->remaining, 0);
  EXPECT_EQ(wrong->status, "");
  EXPECT_FALSE(wrong->isUnlimited);
  EXPECT_EQ(wrong->remainingVoice, -7);
  EXPECT_EQ(wrong->recycled, std::nullopt);
  EXPECT_EQ(Usage::fromJSON(json::parse(R"({"status":"Not_Active"})"))->status, "NOT_ACTIVE");
  // Upper-casing reaches beyond ASCII.
  EXPECT_EQ(Usage::fromJSON(json::parse(R"({"status":"\u00e4ctive"})"))->status, "\u00C4CTIVE");
  EXPECT_FALSE(Usage::fromJSON(json("x")));
}

// A total that is not above zero, NaN included, counts as full. Otherwise remaining / total is
// held within 0 and 1: 2048 / 1024 gives 1 and -5 / 1024 gives 0. A quotient that is NaN, as from
// infinity / infinity, gives 0.
TEST(UsageFractions, ClampedAndNaNSafe) {
  struct Case {
    double remaining, total, left;
  } cases[] = {{0, 0, 1}, {5, 0, 1}, {5, -1, 1}, {512, 1024, 0.5}, {2048, 1024, 1}, {-5, 1024, 0},
               {std::numeric_limits<double>::quiet_NaN(), 1024, 0}, {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0},
               {1, std::numeric_limits<double>::quiet_NaN(), 1}};
  for (const auto& c : cases) {
    const auto u = Usage::make(c.remaining, c.total, "active", false, std::nullopt);
    EXPECT_EQ(u.fractionLeft(), c.left) << c.remaining << "/" << c.total;
    // Exact comparison works because 0, 0.5 and 1 have exact binary forms.
    EXPECT_EQ(u.fractionUsed(), 1 - c.left);
  }
  EXPECT_EQ(Usage::make(1, 1, "active", false, std::nullopt).status, "active");  // kept as given
}

// The rows fix the order of the rules. A FINISHED usage stays active if calls are included, the
// expiry is later than now and the status is not expired. Next, an expired or depleted status is
// past, then a FINISHED or EXPIRED usage, then an expiry before now unless the usage is
// NOT_ACTIVE. What remains is active if the status or the usage says so, else upcoming. Moving the
// first rule down would turn the "depleted" row with calls into past.
TEST(ESimPhase, FirstMatchingRuleDecides) {
  // A fixed instant handed to phase lets rows put the expiry exactly on now, whatever the real
  // clock says.
  const Date now = Date::fromUnix(1'800'000'000);
  const Date later = now.adding(60), earlier = now.adding(-60);
  using P = ESim::Phase;
  struct Case {
    const char* status;
    std::optional<const char*> usage;  // usage status; none: no usage
    std::optional<Date> expires;
    bool calls;
    P want;
  } cases[] = {
      {"ACTIVE", std::nullopt, std::nullopt, false, P::active},
      {"Active", std::nullopt, std::nullopt, false, P::active},
      {"expired", "ACTIVE", std::nullopt, false, P::past},
      {"active", "FINISHED", later, true, P::active},   // rule 1
      {"active", "FINISHED", later, false, P::past},    // rule 3
      {"expired", "FINISHED", later, true, P::past},    // rule 1 needs a status other than expired
      {"depleted", "FINISHED", later, true, P::active},  // rule 1 before rule 2
      {"depleted", "FINISHED", later, false, P::past},
      {"", "FINISHED", now, true, P::past},            // expiry exactly now is not later
      {"", "NOT_ACTIVE", earlier, false, P::upcoming},
      {"active", "NOT_ACTIVE", earlier, false, P::active},
      {"", "ACTIVE", earlier, false, P::past},           // rule 4
      {"", "ACTIVE", now, false, P::active},             // exactly now is not earlier
      {"", "EXPIRED", later, false, P::past},
      {"", "", earlier, false, P::past},
      {"", std::nullopt, std::nullopt, false, P::upcoming},
      {"pending", std::nullopt, std::nullopt, true, P::upcoming},
      {"Depleted", std::nullopt, std::nullopt, false, P::past},
      {"", "ACTIVE", later, false, P::active},
  };
  for (const auto& c : cases) {
    ESim e;
    e.status = c.status;
    // make does not change the case, so the rows spell usage statuses in the upper-case form that
    // fromJSON produces.
    if (c.usage) e.usage = Usage::make(0, 0, *c.usage, false, c.expires);
    EXPECT_EQ(e.phase(now, c.calls), c.want) << c.status << " " << c.usage.value_or("-") << " " << c.calls;
  }
  EXPECT_EQ(phaseText(P::upcoming), "upcoming");
}

// A level decides alone: "data" is false despite 100 minutes, and "voice" is true without counts.
// With no level, one positive figure among the plan's counts and the usage totals is enough.
TEST(ESimCalls, LevelFirstThenCounts) {
  struct Case {
    std::optional<std::string> level;
    std::optional<std::int64_t> voice, sms, totalVoice, totalText;
    bool want;
  } cases[] = {
      {"data", 100, 100, 5, 5, false},
      {"voice", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, 0, 1, std::nullopt, std::nullopt, true},
      {std::nullopt, 0, 0, 0, 3, true},
      {std::nullopt, 0, 0, 0, 0, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ESim e;
    e.level = c.level, e.voiceMin = c.voice, e.sms = c.sms;
    // Rows without totals leave usage unset, so they also cover a record that has none.
    if (c.totalVoice || c.totalText) {
      e.usage = Usage{};
      e.usage->totalVoice = c.totalVoice, e.usage->totalText = c.totalText;
    }
    EXPECT_EQ(e.hasCallsAndTexts(), c.want);
  }
}

TEST_F(DeviceESims, OneBadESimFailsTheList) {
  EXPECT_EQ(ESims::fromJSON(json{{"esims", json::array({json{{"iccid", "1"}}, json{{"iccid", "2"}}})}}, locales.en)->esims.size(), 2u);
  // The numeric lpa of the second eSIM discards the first one too, so a caller gets the full list
  // or nothing.
  EXPECT_FALSE(ESims::fromJSON(json{{"esims", json::array({json{{"iccid", "1"}}, json{{"iccid", "2"}, {"lpa", 1}}})}}, locales.en));
  EXPECT_FALSE(ESims::fromJSON(json::object(), locales.en));
  EXPECT_FALSE(ESims::fromJSON(json{{"esims", nullptr}}, locales.en));
}

TEST(QrModules, LevelMWithoutQuietZoneAndNoneForWhatTheGeneratorRefuses) {
  const auto small = qrModules("LPA:1$smdp.example$ABC");
  ASSERT_TRUE(small);
  // A margin of 4 modules on each side would still pass here, since 21 + 8 = 29 and 29 % 4 = 1;
  // the corner checks below rule it out.
  EXPECT_EQ(small->width % 4, 1);  // 17 + 4 × version
  EXPECT_GE(small->width, 21);
  EXPECT_EQ(small->dark.size(), static_cast<std::size_t>(small->width * small->width));
  // The finder pattern sits in the corner: no quiet zone.
  EXPECT_TRUE(small->at(0, 0));
  // The finder pattern is 7 by 7 with a dark outer ring around a light one: (6, 6) is its far
  // corner and (1, 1) lies in the light ring.
  EXPECT_TRUE(small->at(6, 6));
  EXPECT_FALSE(small->at(1, 1));
  EXPECT_FALSE(qrModules(""));
  // The largest QR version holds 2331 bytes at level M, so 8192 cannot fit while 2000 can.
  EXPECT_FALSE(qrModules(std::string(8192, 'x')));
  EXPECT_TRUE(qrModules(std::string(2000, 'x')));
}

}  // namespace
