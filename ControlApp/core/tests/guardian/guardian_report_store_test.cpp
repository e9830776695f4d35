// The saved scan report over a settings store in a temporary shared directory, written and read
// by separate store instances as two processes would: the round trip, the stored form, and the
// values that load as nothing and stay in place.
#include <sarnvpn/guardian/guardian_report_store.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace guardian_report_store_test {

using namespace sarn::app;
using sarn::kit::GuardianScanReport;
using sarn::kit::SharedDefaults;
using sarn::platform::Date;

// Writers and readers must open the same suite in the same directory, or they would not see each
// other's values.
constexpr const char* kSuite = "group.com.sarnvpn";

// One item has nearly all its fields filled and the other only a few, so a round trip covers both
// present and absent values. The first number of the summary is the sum of the rest: 2 + 1 + 7 + 2
// = 12.
GuardianScanReport sampleReport() {
  GuardianScanReport r;
  r.feedDate = "2026-12-14";
  r.summary = {12, 2, 1, 7, 2};
  GuardianScanReport::Item blocked;
  blocked.host = "bad.example";
  blocked.ips = {"192.0.2.9"};
  blocked.verdict = "blocked";
  blocked.label = "Phishing";
  blocked.cc = "DE";
  blocked.asn = 64500;
  // The empty text is deliberate: it has to come back as an entry and not be dropped.
  blocked.insights = {"", "New today"};
  blocked.ctx = sarn::kit::GuardianContext{64500, "Org", "DE", "rdns.example", "phishing", "Known phishing", {}};
  GuardianScanReport::Item known;
  known.host = "cdn.example";
  known.verdict = "known";
  known.service = "Example CDN";
  r.items = {blocked, known};
  return r;
}

class ReportStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<SharedDefaults> open() { return SharedDefaults::create(dir.path(), kSuite); }
  // Opens a new store instance on each call, so a value can only be seen if it went through the
  // shared directory. The function refers to the fixture and must not outlive it.
  StoreProvider provider() {
    return [this] { return std::shared_ptr<SharedDefaults>(open()); };
  }
  // Writes as another process would: a store instance of its own.
  void writeOther(const sarn::kit::Object& value) { open()->setObject(value, GuardianReportStore::kKey); }
  // Wraps the text as data, the type a saved report has; the same characters stored as a string
  // are refused.
  static sarn::kit::Object data(const std::string& text) {
    return sarn::kit::Object(sarn::platform::plist::Bytes(text.begin(), text.end()));
  }

  sarn::platform::testing::TempDir dir{"sarn-report-store"};
};

TEST_F(ReportStoreTest, SaveThenLoadRoundTrips) {
  const GuardianReportStore store(provider());
  EXPECT_FALSE(store.load()) << "nothing saved yet";
  const Date at{787654321.123456789};
  // Saved by one report store and loaded by another, so nothing kept in memory can help.
  store.save(sampleReport(), at);
  const auto loaded = GuardianReportStore(provider()).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->report, sampleReport());
  EXPECT_EQ(loaded->savedAt, at) << "to double precision";

  // The stored form: data holding {"savedAt": seconds since 2001, "report": …} and nothing else.
  const auto bytes = open()->dataForKey(GuardianReportStore::kKey);
  // Read past the report store, to pin the form that other readers of this key rely on.
  ASSERT_TRUE(bytes);
  const auto doc = nlohmann::json::parse(std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("savedAt").get<double>(), 787654321.123456789);
  EXPECT_EQ(doc.at("report"), sampleReport().toJSON());

  // A later save replaces it.
  store.save(GuardianScanReport{}, Date{1});
  // An empty report is still a saved report and differs from having none.
  EXPECT_EQ(store.load(), (GuardianReportStore::Saved{GuardianScanReport{}, Date{1}}));
}

TEST_F(ReportStoreTest, AValueWrittenElsewhereLoads) {
  // The keys come in another order than in the test above, and the optional fields are left out;
  // neither may matter when loading.
  writeOther(data(R"({"report":{"summary":{"total":1,"flagged":0,"suspicious":0,"known":1,"unknown":0},)"
                  R"("items":[{"host":"a.example","verdict":"known"}]},"savedAt":100.5})"));
  const auto loaded = GuardianReportStore(provider()).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->savedAt, Date{100.5});
  ASSERT_EQ(loaded->report.items.size(), 1u);
  EXPECT_EQ(loaded->report.items[0].host, "a.example");
  EXPECT_FALSE(loaded->report.feedDate);
}

TEST_F(ReportStoreTest, DamagedValuesLoadAsNothingAndStay) {
  // A valid report is put into the rows about the date, so that only the part named in the row can
  // be the cause of the refusal.
  const std::string report = sampleReport().toJSON().dump();
  struct Case {
    const char* name;
    sarn::kit::Object value;
  } cases[] = {
      {"a string, not data", sarn::kit::Object(R"({"savedAt":1,"report":)" + report + "}")},
      {"savedAt as a date text", data(R"({"savedAt":"2026-12-14T00:00:00Z","report":)" + report + "}")},
      {"savedAt far past any date", data(R"({"savedAt":1e300,"report":)" + report + "}")},
      {"savedAt missing", data(R"({"report":)" + report + "}")},
      {"no report", data(R"({"savedAt":1})")},
      {"report of the wrong shape", data(R"({"savedAt":1,"report":{"items":[]}})")},
      {"not JSON", data("savedAt=1")},
      {"a JSON array", data("[1]")},
      {"empty data", data("")},
      {"an integer", sarn::kit::Object(7)},
  };
  // Each write replaces the value of the row before. Loading must be a pure read: a value it
  // cannot understand is not deleted, so it is still found afterwards.
  for (const auto& c : cases) {
    writeOther(c.value);
    EXPECT_FALSE(GuardianReportStore(provider()).load()) << c.name;
    EXPECT_TRUE(open()->objectForKey(GuardianReportStore::kKey)) << c.name << ": left in place";
  }
}

TEST_F(ReportStoreTest, ContextOfTheWrongTypeFollowsTheKit) {
  // The kit reads an item's "ctx" of the wrong type as no context; the rest of the report stays.
  auto j = sampleReport().toJSON();
  // The first item is the one with a context in the sample, so its loss is visible.
  j["items"][0]["ctx"] = "not an object";
  const auto saved = GuardianReportStore::decode(nlohmann::json{{"savedAt", 5.0}, {"report", j}}.dump());
  // The kit's own reading of the same JSON is the yardstick, so the two cannot drift apart.
  const auto kit = GuardianScanReport::fromJSON(j);
  ASSERT_TRUE(kit);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->report.items[0].ctx);
  EXPECT_EQ(saved->report, *kit);
}

TEST_F(ReportStoreTest, NoStoreAndUnwritableReports) {
  // With no store to be had, saving does nothing and loading finds nothing; neither may fail.
  const GuardianReportStore none([] { return std::shared_ptr<SharedDefaults>(); });
  none.save(sampleReport(), Date{1});
  EXPECT_FALSE(none.load());

  const GuardianReportStore store(provider());
  store.save(sampleReport(), Date{2});
  GuardianScanReport bad = sampleReport();
  bad.items[1].host = "\xFF\xFE";  // not UTF-8: cannot be written
  // The JSON library refuses to write such a string, and encode answers with nothing. The save
  // after it must then leave the stored value alone, which the date 2 instead of 3 shows.
  EXPECT_FALSE(GuardianReportStore::encode(bad, Date{3}));
  store.save(bad, Date{3});
  EXPECT_EQ(store.load()->savedAt, Date{2}) << "the earlier report stays";
}

}  // namespace guardian_report_store_test
