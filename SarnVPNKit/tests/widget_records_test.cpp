/*
 * Checks the records that widgets read: tunnel state, eSIM lines and the count of blocked items.
 * The first tests cover the JSON form alone, where a wrong type or a missing required field fails
 * the decoding. The later ones send records through WidgetStateStore, which keeps them in a
 * SharedDefaults store as JSON bytes under fixed keys. Reading gives no record when there is no
 * store or the value cannot be decoded, and a failed write leaves the stored value alone. The
 * named readers at the end take their store from the installed brand.
 */
#include <SarnVPNKit/widget_records.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sarn::kit {
namespace {

using nlohmann::json;
using test::InstalledBrand;
using test::ScopedTZ;
using test::utc;

TEST(WidgetTunnelState, DecodingIsStrict) {
  // The extra field is there to show that unknown keys are ignored, while the known ones are
  // checked strictly.
  const json valid = {{"phase", "connecting"}, {"protected", true}, {"region", "de"}, {"at", 12.5}, {"extra", 1}};
  auto s = WidgetTunnelState::fromJSON(valid);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WidgetTunnelState(WidgetTunnelState::Phase::connecting, true, "de", Date{12.5}));

  struct Case {
    const char* name;
    // Each document has one fault, so a failure points at a single rule. The name is printed
    // because the loop below runs through all of them.
    json doc;
  } broken[] = {
      {"unknown phase", {{"phase", "paused"}, {"protected", true}, {"region", "de"}, {"at", 1}}},
      {"phase in capitals", {{"phase", "On"}, {"protected", true}, {"region", "de"}, {"at", 1}}},
      {"no region", {{"phase", "on"}, {"protected", true}, {"at", 1}}},
      {"null region", {{"phase", "on"}, {"protected", true}, {"region", nullptr}, {"at", 1}}},
      {"protected as number", {{"phase", "on"}, {"protected", 1}, {"region", "de"}, {"at", 1}}},
      {"at as text", {{"phase", "on"}, {"protected", false}, {"region", "de"}, {"at", "1"}}},
      {"no at", {{"phase", "on"}, {"protected", false}, {"region", "de"}}},
      {"not an object", json::array({"on"})},
  };
  for (const auto& c : broken) EXPECT_FALSE(WidgetTunnelState::fromJSON(c.doc)) << c.name;
}

TEST(WidgetTunnelState, SameStateIgnoresOnlyTheTime) {
  const WidgetTunnelState base(WidgetTunnelState::Phase::on, true, "de", Date{1});
  // Having no earlier state counts as a difference.
  EXPECT_FALSE(base.sameState(std::nullopt));
  EXPECT_TRUE(base.sameState(WidgetTunnelState(WidgetTunnelState::Phase::on, true, "de", Date{999})));
  // The times are equal here, so the region alone makes the difference, and its case matters.
  EXPECT_FALSE(base.sameState(WidgetTunnelState(WidgetTunnelState::Phase::on, true, "DE", Date{1})));
  EXPECT_FALSE(base.sameState(WidgetTunnelState(WidgetTunnelState::Phase::on, false, "de", Date{1})));
  EXPECT_FALSE(base.sameState(WidgetTunnelState(WidgetTunnelState::Phase::connecting, true, "de", Date{1})));
}

TEST(WidgetRecords, TimesAreSecondsSinceTheReferenceDate) {
  const WidgetTunnelState atReference(WidgetTunnelState::Phase::off, false, "", utc(2001, 1, 1));
  // The text comparison also fixes how whole seconds are written: as 0, not 0.0. Comparing json
  // values, as below, would not notice that, because numbers compare by value.
  EXPECT_EQ(atReference.toJSON()->dump(), R"({"at":0,"phase":"off","protected":false,"region":""})");
  const WidgetTunnelState hourLater(WidgetTunnelState::Phase::off, false, "", utc(2001, 1, 1, 1));
  EXPECT_EQ((*hourLater.toJSON())["at"], json(3600));
  const WidgetTunnelState fraction(WidgetTunnelState::Phase::on, false, "", Date{0.25});
  EXPECT_EQ((*fraction.toJSON())["at"], json(0.25));
  // JSON has no form for NaN, so encoding gives no document instead of a null time.
  EXPECT_FALSE(WidgetTunnelState(WidgetTunnelState::Phase::on, false, "", Date{NAN}).toJSON());
}

TEST(WidgetESimSnapshot, OptionalCountsAreLeftOutAndReadBackAsNone) {
  WidgetESimSnapshot::Line line("8949", "🇩🇪", "Germany", "2.1 GB", 0.4, std::nullopt, true);
  auto j = *line.toJSON();
  EXPECT_FALSE(j.contains("daysLeft"));
  EXPECT_FALSE(j.contains("minutesLeft"));
  EXPECT_FALSE(j.contains("smsLeft"));
  EXPECT_EQ(WidgetESimSnapshot::Line::fromJSON(j), line);
  EXPECT_EQ(line.id(), "8949");

  // A null count reads as none, the same as a missing one, though the encoder itself leaves the
  // field out.
  j["daysLeft"] = nullptr;
  j["smsLeft"] = 12;
  auto back = WidgetESimSnapshot::Line::fromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->daysLeft, std::nullopt);
  EXPECT_EQ(back->smsLeft, 12);

  for (const char* required : {"iccid", "flag", "destination", "dataLeft", "fractionLeft", "number", "note", "warn"}) {
    // Works on a copy, so each round lacks exactly one field and the others cannot cause the
    // failure.
    auto missing = j;
    missing.erase(required);
    EXPECT_FALSE(WidgetESimSnapshot::Line::fromJSON(missing)) << required;
  }
  auto fractionalDays = j;
  // A fraction of a day is refused, not cut to 1.
  fractionalDays["daysLeft"] = 1.5;
  EXPECT_FALSE(WidgetESimSnapshot::Line::fromJSON(fractionalDays));
  auto wholeFraction = j;
  wholeFraction["fractionLeft"] = 1;  // an integer is a fine number
  EXPECT_TRUE(WidgetESimSnapshot::Line::fromJSON(wholeFraction));

  // One undecodable line fails the whole snapshot.
  json snapshot = {{"lines", json::array({j, json{{"iccid", "x"}}})}, {"at", 5}};
  EXPECT_FALSE(WidgetESimSnapshot::fromJSON(snapshot));
  snapshot["lines"] = json::array({j});
  EXPECT_TRUE(WidgetESimSnapshot::fromJSON(snapshot));
}

TEST(WidgetBlocked, CountIsTodaysOnlyOnTheDayItWasTaken) {
  ScopedTZ tz("XXX-2");  // local midnight is 22:00 UTC
  const Date beforeMidnight = utc(2024, 3, 10, 21, 59);
  const WidgetBlocked b(17, beforeMidnight);
  // 21:59 UTC is 23:59 local time, so the day is still the 10th. It is fixed when the record is
  // made and compared with the local day of the time passed to today().
  EXPECT_EQ(b.day, "2024-03-10");
  EXPECT_EQ(b.today(utc(2024, 3, 10, 21, 59, 30)), 17);
  EXPECT_EQ(b.today(utc(2024, 3, 10, 22, 1)), std::nullopt);
  // An earlier day gives no count either, so the days have to be equal. The result is none and not
  // 0, which keeps "not known" apart from "nothing blocked".
  EXPECT_EQ(b.today(utc(2024, 3, 9, 12)), std::nullopt);
}

TEST(WidgetStateStore, RecordsRoundTripThroughTheStoreAsDataValues) {
  platform::testing::TempDir dir;
  auto store = SharedDefaults::create(dir.path(), "g");
  const WidgetTunnelState tunnel(WidgetTunnelState::Phase::on, true, "us", Date{100});
  const WidgetBlocked blocked(3, Date{200});
  // The optional counts are filled in here, so the comparison after reading covers them too.
  const WidgetESimSnapshot esim({WidgetESimSnapshot::Line("1", "f", "d", "1 GB", 0.5, 3, false, 10, 20, "n", true)},
                                Date{300.5});
  WidgetStateStore::write(tunnel, WidgetStateStore::tunnelKey, store.get());
  WidgetStateStore::write(blocked, WidgetStateStore::blockedKey, store.get());
  WidgetStateStore::write(esim, WidgetStateStore::esimKey, store.get());
  // The key is spelled out on purpose: a changed constant would still round-trip, but would no
  // longer find records already stored under the old name.
  EXPECT_TRUE(store->dataForKey("widget.tunnel"));  // data, not text
  EXPECT_EQ(store->stringForKey("widget.tunnel"), std::nullopt);

  auto other = SharedDefaults::create(dir.path(), "g");  // another process's view
  // The record type is named by the caller and has to match the key, since the stored bytes are
  // plain JSON without a type of their own.
  EXPECT_EQ(WidgetStateStore::read<WidgetTunnelState>(WidgetStateStore::tunnelKey, other.get()), tunnel);
  EXPECT_EQ(WidgetStateStore::read<WidgetBlocked>(WidgetStateStore::blockedKey, other.get()), blocked);
  EXPECT_EQ(WidgetStateStore::read<WidgetESimSnapshot>(WidgetStateStore::esimKey, other.get()), esim);
}

TEST(WidgetStateStore, ProblemsReadAsNoRecordAndWriteNothing) {
  platform::testing::TempDir dir;
  auto store = SharedDefaults::create(dir.path(), "g");
  // No store: silent, nothing written anywhere.
  WidgetStateStore::write(WidgetBlocked(1, Date{1}), WidgetStateStore::blockedKey, nullptr);
  EXPECT_EQ(WidgetStateStore::read<WidgetBlocked>(WidgetStateStore::blockedKey, nullptr), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A text value, or data that is not JSON, reads as no record.
  const std::string doc = R"({"lines":[],"at":1})";
  // The same document is refused as text and accepted as bytes just below, so the type of the
  // stored value decides and not its content.
  store->setObject(Object(doc), "widget.esim");
  EXPECT_EQ(WidgetStateStore::read<WidgetESimSnapshot>(WidgetStateStore::esimKey, store.get()), std::nullopt);
  store->setObject(Object(plist::Bytes(doc.begin(), doc.end())), "widget.esim");
  EXPECT_TRUE(WidgetStateStore::read<WidgetESimSnapshot>(WidgetStateStore::esimKey, store.get()));
  // These bytes have the right type but do not parse, which tests the JSON step on its own.
  store->setObject(Object(plist::Bytes{'{', 'x'}), "widget.blocked");
  EXPECT_EQ(WidgetStateStore::read<WidgetBlocked>(WidgetStateStore::blockedKey, store.get()), std::nullopt);

  // A record that cannot be encoded leaves the previous value in place.
  WidgetESimSnapshot bad({WidgetESimSnapshot::Line("1", "f", "d", "x", std::numeric_limits<double>::infinity(),
                                                   std::nullopt, false)},
                         Date{2});
  // The infinite fraction has no JSON form, so nothing is written and the valid document stored
  // earlier has to survive byte for byte.
  WidgetStateStore::write(bad, WidgetStateStore::esimKey, store.get());
  EXPECT_EQ(store->dataForKey("widget.esim"), plist::Bytes(doc.begin(), doc.end()));
}

TEST(WidgetStateStore, NamedRecordsComeFromTheBrandsSharedStore) {
  {
    InstalledBrand brand;
    EXPECT_EQ(WidgetStateStore::tunnel(), std::nullopt);
    const WidgetTunnelState s(WidgetTunnelState::Phase::connecting, false, "", Date{5});
    WidgetStateStore::write(s, WidgetStateStore::tunnelKey, brand.store());
    EXPECT_EQ(WidgetStateStore::tunnel(), s);
    WidgetStateStore::write(WidgetBlocked(4, Date{6}), WidgetStateStore::blockedKey, brand.store());
    EXPECT_EQ(WidgetStateStore::blocked()->count, 4);
    // This key was never written, so one missing record does not disturb the two that exist.
    EXPECT_EQ(WidgetStateStore::esim(), std::nullopt);
  }
  // Here none comes from the missing store, whereas the first check above had a store without the
  // record.
  InstalledBrand unusable("tabs", false);
  EXPECT_EQ(WidgetStateStore::tunnel(), std::nullopt);
}

}  // namespace
}  // namespace sarn::kit
