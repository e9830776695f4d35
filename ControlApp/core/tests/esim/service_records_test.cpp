// The service's reply records: required and optional keys, their equality rules, and the date
// range of a collection against ICU's month-day interval in UTC.
#include <sarnvpn/esim/service_records.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using json = nlohmann::json;

// en refers into the locales member, so it stays valid just as long as the fixture object of the
// running test.
class ServiceRecords : public ::testing::Test {
 protected:
  sarn::app::esim::testing::TestLocales locales;
  const EsimLocale& en = locales.en;
};

TEST_F(ServiceRecords, OrderStateNeedsItsESimList) {
  // A missing esims key refuses the whole record, while an empty list is a valid answer. An
  // optional key is no free pass either: plan may be absent, but the number 5 in its place refuses
  // the record.
  EXPECT_FALSE(ESimOrderState::fromJSON(json{{"order_id", "o"}, {"status", "paid"}}, en));
  const auto empty = ESimOrderState::fromJSON(json{{"order_id", "o"}, {"status", "paid"}, {"esims", json::array()}}, en);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->esims.empty());
  EXPECT_FALSE(ESimOrderState::fromJSON(json{{"order_id", "o"}, {"status", "paid"}, {"esims", json::array()}, {"plan", 5}}, en));
}

TEST_F(ServiceRecords, OptionalListsAndFields) {
  // An absent key and an explicit null both read as nullopt, so a reader can't tell them apart. A
  // value of the wrong type, here a string, refuses the record instead of counting as absent.
  EXPECT_EQ(ESimTopups::fromJSON(json::object(), en)->topups, std::nullopt);
  EXPECT_EQ(ESimTopups::fromJSON(json{{"topups", nullptr}}, en)->topups, std::nullopt);
  EXPECT_FALSE(ESimTopups::fromJSON(json{{"topups", "none"}}, en));
  const auto check = ESimDiscountCheck::fromJSON(json{{"ok", true}}, en);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->reason, std::nullopt);
  EXPECT_EQ(check->discountCents, std::nullopt);
  EXPECT_FALSE(ESimDiscountCheck::fromJSON(json::object(), en));
  const auto ack = ESimAppleAck::fromJSON(json::object(), en);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->orderId, std::nullopt);
  // Even a record whose keys may be missing has to be a JSON object.
  EXPECT_FALSE(ESimAppleAck::fromJSON(json::array(), en));
  // A whole number written as 2.0 is accepted as the integer 2; 2.5 has no integer value and is
  // refused, not rounded.
  EXPECT_EQ(ESimClaimReply::fromJSON(json{{"moved", 2.0}}, en)->moved, 2);
  EXPECT_FALSE(ESimClaimReply::fromJSON(json{{"moved", 2.5}}, en));
}

TEST_F(ServiceRecords, EqualityRules) {
  const json c{{"id", "c"}, {"title", "T"}, {"starts", "2026-06-01"}, {"ends", "2026-06-02"}};
  json other = c;
  other["title"] = "Other";
  json empty = c;
  empty["destinations"] = json::array();
  // The title takes no part in equality, but an absent destinations list and an empty one are
  // different.
  EXPECT_EQ(*ESimCollection::fromJSON(c, en), *ESimCollection::fromJSON(other, en));
  EXPECT_NE(*ESimCollection::fromJSON(c, en), *ESimCollection::fromJSON(empty, en));
  const auto a = ESimOrderCreated::fromJSON(json{{"order_id", "o"}, {"amount_cents", 1}}, en);
  const auto b = ESimOrderCreated::fromJSON(json{{"order_id", "o"}, {"amount_cents", 2}}, en);
  // Two created orders with the same order_id are equal although their amounts are 1 and 2 cents.
  EXPECT_EQ(*a, *b);
}

TEST_F(ServiceRecords, OnchainPanelIsStrict) {
  // A complete panel; each failing case below changes one key of a copy, so the refusal has a
  // single cause.
  json panel{{"order_id", "o"}, {"rail", "usdt-tron"}, {"token", "USDT"}, {"network", "Tron"}, {"address", "T"},
             {"amount", "4.05"}, {"uri", "tron:T"}, {"expires_at", "2026-01-01"}, {"qr", "tron:T"}, {"rails", {"usdt-tron"}}};
  EXPECT_TRUE(ESimOnchainPanel::fromJSON(panel, en));
  json number = panel;
  // The amount must be text: the same 4.05 as a JSON number is refused.
  number["amount"] = 4.05;
  EXPECT_FALSE(ESimOnchainPanel::fromJSON(number, en));
  json noRails = panel;
  noRails.erase("rails");
  EXPECT_FALSE(ESimOnchainPanel::fromJSON(noRails, en));
}

// TZ belongs to the whole process, so the test removes it again at its end. The checks are
// EXPECTs, which don't return on failure, so that cleanup is reached.
TEST_F(ServiceRecords, DateRangeInUTCWhateverTheLocalZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local days differ from UTC days
  ::tzset();
  ESimCollection c;
  // 20:00 UTC plus 14 hours is 10:00 on June 1, so a range built from local days would start with
  // the wrong day.
  c.starts = "2026-05-31T20:00:00Z";  // June 1 in Kiritimati
  c.ends = "2026-08-31";
  // ICU's own texts for these locales (thin spaces around the dash in English).
  EXPECT_EQ(c.dateRangeText(en), "May 31\u2009\u2013\u2009Aug 31");
  EXPECT_EQ(c.dateRangeText(locales.de), "31. Mai\u2009\u2013\u200931. Aug.");
  c.ends = "2026-05-31T23:00:00Z";
  // 20:00 and 23:00 fall on the same UTC day, so the range shrinks to a single date.
  EXPECT_EQ(c.dateRangeText(en), "May 31");
  // starts stays valid here; an unreadable end alone is enough to give no text.
  for (const char* bad : {"", "31.08.2026", "soon"}) {
    c.ends = bad;
    EXPECT_EQ(c.dateRangeText(en), std::nullopt) << bad;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
