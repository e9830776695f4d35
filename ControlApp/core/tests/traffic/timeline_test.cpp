// The Timeline page's series over an atlas filled through its own pass: windows, UTC buckets (also
// under a far-east time zone), the top tens, rate labels and the apps-to-countries inputs.
#include <sarnvpn/traffic/timeline.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <ctime>

namespace sarn::app {
namespace {

using T = MacTimelinePage;
using W = MacTimelinePage::Window;
using firewall::FWFlow;
using firewall::FWVerdict;
using platform::Date;

// 2024-12-18 10:10:00 UTC.
constexpr double kNow = 1734516600;

// Runs the Timeline page's series functions over a real traffic atlas whose sources are held in
// memory. World ties these together: a test fills the firewall rows, the guard log, the flow table
// or the tunnel counters, calls pass() so that the atlas takes them in, and then asks the page for
// series as of a given time. World's clock starts at kNow, so window edges and bucket starts are
// fixed numbers. The sources answer their callbacks at once, in the call itself. Labels, bucket
// starts, folding and bar lengths are checked without a World.
class Traffic final : public GuardianTrafficSource {
 public:
  kit::GuardianFlows table;
  kit::GuardianScoreCache cache;
  void flows(FlowsDone done) override { done(table); }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  kit::GuardianScoreCache cachedScores() override { return cache; }
  void scan(std::vector<kit::GuardianFlow>, ScanDone done) override { done(GuardianScanError::failed); }
};

class Rows final : public MacFirewall {
 public:
  // Replaces the firewall's whole flow list through the inherited assign, so a later call does not
  // add to an earlier one.
  void set(std::vector<FWFlow> rows) { assign(&State::flows, std::move(rows)); }
};

class Log final : public GuardStore {
 public:
  std::vector<GuardStoreRow> rows;
  void append(std::vector<Row>, Date, CountDone done) override { done(0); }
  // Hands out all rows whatever limit is asked for. Append keeps nothing, so the log holds just
  // what the test put there.
  void load(std::int64_t, RowsDone done) override { done(rows); }
  void refusedCount(Date, CountDone done) override { done(0); }
};

FWFlow flow(double at, std::string app, FWVerdict v = FWVerdict::allow, std::string host = "h.test") {
  // A test names only what it cares about: by default a flow is allowed and goes to one shared
  // host.
  return {.at = at, .app = std::move(app), .host = std::move(host), .port = 443, .verdict = v};
}

struct World {
  testing::ManualMainQueue queue;
  std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  Rows firewall;
  testing::FakeTunnelControl tunnel;
  double clock = kNow;
  // The atlas is declared last because it points at the members above; it is built after them and
  // destroyed before them. Its clock is read through this on each call, so a test can move time
  // between passes, but a World must stay where it was built.
  MacTrafficAtlas atlas{{.queue = &queue,
                         .traffic = traffic,
                         .firewall = &firewall,
                         .guardStore = log,
                         .tunnel = &tunnel,
                         .now = [this] { return Date::fromUnix(clock); },
                         .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }}};
  void pass() {
    // Runs what the refresh put on the queue, so the atlas can be read as soon as pass() returns.
    atlas.refresh();
    queue.drain();
  }
  // Samples at the given times with the given rates.
  void samples(const std::vector<std::pair<double, std::uint64_t>>& at) {
    // The counters are session totals, so a rate has to come from the difference between two
    // passes. The list must not be empty, and its times must ascend: a negative step could not be
    // converted to the unsigned counters.
    TunnelFields f;
    f.state = VpnState::connected();
    // The first pass, five seconds before the first sample, connects with counters at 0 and gives
    // that sample something to be measured against.
    clock = at.front().first - 5;
    tunnel.set(f);
    pass();
    for (const auto& [t, rate] : at) {
      const double dt = t - clock;
      clock = t;
      // For instance 4096 bytes per second over a step of 5 seconds adds 20480 received bytes, and
      // half as many sent.
      f.sessionRx += static_cast<std::uint64_t>(rate * dt);
      f.sessionTx += static_cast<std::uint64_t>(rate * dt / 2);
      tunnel.set(f);
      pass();
    }
  }
};

// Two identifiers share one display name, which lets tests show that series are formed by name and
// not by identifier.
std::string names(const std::string& id) { return id == "a.one" || id == "a.two" ? "Alpha" : id; }

TEST(Timeline, Windows) {
  struct Case {
    W w;
    const char* label;
    double span, bucket, unit;
    const char* per;
  } cases[] = {{W::quarter, "15 min", 900, 30, 60, "minute"},
               {W::hour, "1 h", 3600, 60, 60, "minute"},
               {W::day, "24 h", 86400, 900, 3600, "15 min"}};
  // The bucket is the width used for counting and the unit the width of a drawn column: a day is
  // counted in 900-second buckets but drawn in hours.
  for (const auto& c : cases) {
    EXPECT_EQ(T::label(c.w), c.label);
    EXPECT_EQ(T::window(c.label), c.w);
    EXPECT_EQ(T::span(c.w), c.span);
    EXPECT_EQ(T::bucket(c.w), c.bucket);
    EXPECT_EQ(T::chartUnit(c.w), c.unit);
    EXPECT_EQ(T::perText(c.w), c.per);
  }
  // A label is matched exactly, including case and spaces.
  for (const char* other : {"1h", "15 Min", "", "24 h "}) EXPECT_FALSE(T::window(other)) << other;
}

TEST(Timeline, ConnectionsAndBlockedPerBucketInTheWindow) {
  World w;
  // The flows sit on the edges on purpose: the start of a window belongs to it, later than now
  // still counts, and one second older than a day does not.
  w.firewall.set({flow(kNow - 20 * 60, "a.one"),                      // 20 minutes old: hour and day only
                  flow(kNow - 900, "a.one"),                          // exactly at the quarter's start
                  flow(kNow + 30, "b.app"),                           // after now: counts
                  flow(kNow - 150, "a.one"), flow(kNow - 140, "a.two", FWVerdict::block),  // one minute, one name
                  flow(kNow - 130, "a.one"),
                  flow(kNow - 86400 - 1, "old.app")});
  // The first two rows are ten seconds apart, at 10:05:00 and 10:05:10, and share a bucket in both
  // the quarter and the hour window.
  w.log->rows = {{.host = "x", .ts = Date::fromUnix(kNow - 300)}, {.host = "y", .ts = Date::fromUnix(kNow - 290)},
                 {.host = "z", .ts = Date::fromUnix(kNow - 280), .refused = false}};
  w.pass();
  // Writes each point as its id and its count, so that one comparison covers time, series, value
  // and order.
  const auto ids = [](const std::vector<T::Point>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id() + "=" + std::to_string(static_cast<int>(p.value)));
    return out;
  };
  // 10:10:00 now; 10:07:30 is a bucket start in the quarter window.
  EXPECT_EQ(ids(T::connectionSeries(w.atlas, names, W::quarter, Date::fromUnix(kNow))),
            (std::vector<std::string>{"1734515700.0-Alpha=1", "1734516450.0-Alpha=3", "1734516630.0-b.app=1"}));
  // The three flows between 10:07:30 and 10:07:50 move to 10:07:00 here, as the hour window counts
  // in whole minutes. Alpha reaches 3 because both identifiers count, and so does the blocked
  // connection.
  EXPECT_EQ(ids(T::connectionSeries(w.atlas, names, W::hour, Date::fromUnix(kNow))),
            (std::vector<std::string>{"1734515400.0-Alpha=1", "1734515700.0-Alpha=1", "1734516420.0-Alpha=3",
                                      "1734516600.0-b.app=1"}));
  // In the day window everything since yesterday 10:10 lands in 15-minute buckets (09:45 and 10:00).
  EXPECT_EQ(ids(T::connectionSeries(w.atlas, names, W::day, Date::fromUnix(kNow))),
            (std::vector<std::string>{"1734515100.0-Alpha=2", "1734516000.0-b.app=1", "1734516000.0-Alpha=3"}));
  // The log's two refusals and the filter's block row; the noticed row is no refusal.
  EXPECT_EQ(ids(T::blockedSeries(w.atlas, W::hour, Date::fromUnix(kNow))),
            (std::vector<std::string>{"1734516300.0-blocked=2", "1734516420.0-blocked=1"}));
  // The same refusals in 30-second buckets: the filter's row at 10:07:40 now falls under 10:07:30
  // instead of 10:07:00.
  EXPECT_EQ(ids(T::blockedSeries(w.atlas, W::quarter, Date::fromUnix(kNow))),
            (std::vector<std::string>{"1734516300.0-blocked=2", "1734516450.0-blocked=1"}));
  // The day window's columns are hours: 10:00 holds everything from 10:00 on.
  EXPECT_EQ(ids(T::columns(T::connectionSeries(w.atlas, names, W::day, Date::fromUnix(kNow)), W::day)),
            (std::vector<std::string>{"1734512400.0-Alpha=2", "1734516000.0-b.app=1", "1734516000.0-Alpha=3"}));
  // Nothing in the window: no points.
  EXPECT_TRUE(T::blockedSeries(w.atlas, W::quarter, Date::fromUnix(kNow + 7200)).empty());
}

TEST(Timeline, SeriesBeyondTheLargestFoldIntoOne) {
  std::vector<T::Point> points;
  for (int app = 0; app < 300; ++app)
    for (int minute = 0; minute < 3; ++minute)
      points.push_back({Date::fromUnix(kNow + 60 * minute), "app" + std::to_string(app), double(app + 1)});
  // The limit counts the series that are kept, so 9 leaves ten with the fold. App n has n + 1 in
  // each of the three minutes, which puts app299 on top and app0 in the fold.
  const auto folded = T::foldSeries(points, 9, "Other apps");
  std::set<std::string> series;
  double before = 0, after = 0;
  for (const auto& p : points) before += p.value;
  for (const auto& p : folded) {
    series.insert(p.series);
    after += p.value;
  }
  EXPECT_EQ(series.size(), 10u);
  EXPECT_TRUE(series.contains("app299"));
  EXPECT_TRUE(series.contains("Other apps"));
  EXPECT_FALSE(series.contains("app0"));
  EXPECT_DOUBLE_EQ(after, before);
  // The fold is summed per time and not over the whole window: ten series at three times make 30
  // points.
  EXPECT_EQ(folded.size(), 30u);
  EXPECT_TRUE(std::ranges::is_sorted(folded, {}, &T::Point::t));
  // Few enough series: unchanged. Two ids with one display name were one series already.
  const std::vector<T::Point> few{{Date::fromUnix(kNow), "a", 1}, {Date::fromUnix(kNow), "b", 2}};
  // At or below the limit no fold series appears, not even an empty one.
  EXPECT_EQ(T::foldSeries(few, 9, "Other apps"), few);
}

TEST(Timeline, BucketsAreUtcWhateverTheTimeZone) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv, which may invalidate the pointer getenv returned. From here
  // on the pointer only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  // 10:07:30 UTC in the day window starts at 10:00:00 UTC; 10:07:45 in the quarter at 10:07:30.
  EXPECT_EQ(T::bucketStart(Date::fromUnix(1734516450), T::bucket(W::day)).unixSeconds(), 1734516000);
  // 1734516465 is 15 seconds into its 30-second bucket and goes back to 1734516450.
  EXPECT_EQ(T::bucketStart(Date::fromUnix(1734516465), T::bucket(W::quarter)).unixSeconds(), 1734516450);
  EXPECT_EQ(T::bucketStart(Date::fromUnix(1734516465), T::chartUnit(W::day)).unixSeconds(), 1734516000);
  // The zone belongs to the whole process, so it is put back for the tests that follow; a variable
  // that was not set is removed again and not left empty.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Timeline, ThroughputPointsPerSampleInTheWindow) {
  World w;
  w.samples({{kNow - 4000, 100}, {kNow - 600, 2048}, {kNow - 595, 4096}});
  // Seen from an hour later, the quarter starts at kNow + 2700, after every sample.
  EXPECT_TRUE(T::throughputPoints(w.atlas, W::quarter, Date::fromUnix(kNow + 3600)).empty());
  const auto hour = T::throughputPoints(w.atlas, W::hour, Date::fromUnix(kNow), "Down", "Up");
  // The sample 4000 seconds back is outside the hour's 3600, so two samples remain, each with a
  // Down and an Up point. The day window has all three and thus six points; the connecting pass
  // adds none.
  ASSERT_EQ(hour.size(), 4u);
  EXPECT_EQ(hour[0].id(), "1734516000.0-Down");
  EXPECT_EQ(hour[0].value, 2048);
  EXPECT_EQ(hour[1].id(), "1734516000.0-Up");
  EXPECT_EQ(hour[1].value, 1024);
  EXPECT_EQ(hour[3].t.unixSeconds(), kNow - 595);
  EXPECT_EQ(T::throughputPoints(w.atlas, W::day, Date::fromUnix(kNow)).size(), 6u);
}

TEST(Timeline, PointIdsAreShortestFixedDecimals) {
  struct Case {
    double unix;
    const char* id;
  } cases[] = {{1734567890, "1734567890.0-S"}, {1734567890.25, "1734567890.25-S"}, {0, "0.0-S"}, {-1.5, "-1.5-S"},
               {1e11, "100000000000.0-S"}, {1734567890.5, "1734567890.5-S"}};
  // An id keeps at least one decimal, adds only the digits the value needs and does not switch to
  // an exponent, as 1e11 shows.
  for (const auto& c : cases) EXPECT_EQ((T::Point{Date::fromUnix(c.unix), "S", 1}).id(), c.id);
}

TEST(Timeline, AppSharesBusiestAndLinksIgnoreTheWindow) {
  World w;
  std::vector<FWFlow> rows;
  // App n gets n + 1 connections, 100000 seconds apart. All but the first are older than the day
  // window, and still they count.
  for (int app = 0; app < 11; ++app)
    for (int i = 0; i <= app; ++i) rows.push_back(flow(kNow - 100000 * i, "app" + std::to_string(app)));
  // Five refused connections tie with app4's five allowed ones. Twelve apps now compete for ten
  // places, so app0 and app1, with one and two connections, drop out.
  for (int i = 0; i < 5; ++i) rows.push_back(flow(kNow, "refuser", FWVerdict::block));
  w.firewall.set(rows);
  for (int h = 0; h < 12; ++h) {
    kit::GuardianFlow f;
    f.host = "host" + std::to_string(h);
    // The hosts carry 12000 bytes down to 2000 in steps of 1000, and the last has none: 77000 in
    // all.
    f.bytesDown = h < 11 ? 1000 * (12 - h) : 0;
    f.connections = 1;
    w.traffic->table.flows.push_back(f);
  }
  w.pass();
  const auto shares = T::appShares(w.atlas, [](const std::string& id) { return "<" + id + ">"; });
  ASSERT_EQ(shares.size(), 10u);
  EXPECT_EQ(shares[0], (T::AppShare{"app10", "<app10>", 11, 0}));
  EXPECT_EQ(shares[6], (T::AppShare{"app4", "<app4>", 5, 0}));
  EXPECT_EQ(shares[7], (T::AppShare{"refuser", "<refuser>", 5, 5}));
  for (const auto& s : shares) EXPECT_NE(s.id, "app0");  // the one with the fewest connections is left out
  const auto busiest = T::busiestHosts(w.atlas);
  ASSERT_EQ(busiest.rows.size(), 10u);
  EXPECT_EQ(busiest.rows[0].host, "host0");
  EXPECT_EQ(busiest.total, 77000);  // all twelve hosts
  // The share is taken from the total of all hosts, not just the ten listed: 12000 / 77000 is
  // 15.58%.
  EXPECT_EQ(T::shareText(busiest.rows[0].bytes, busiest.total), "15.6%");
  EXPECT_EQ(T::shareText(0, busiest.total), "0.0%");
  // A bar is scaled to the largest host, 200 × 6000 / 12000 = 100, but never shorter than 2
  // points, so a host without bytes stays visible.
  EXPECT_DOUBLE_EQ(T::barLength(200, 6000, 12000), 100);
  EXPECT_DOUBLE_EQ(T::barLength(200, 0, 12000), 2);
}

TEST(Timeline, NoBytesGiveATotalOfOneAndTwoPointBars) {
  World w;
  w.firewall.set({flow(kNow, "a", FWVerdict::allow, "x"), flow(kNow, "a", FWVerdict::allow, "y")});
  w.pass();
  const auto busiest = T::busiestHosts(w.atlas);
  EXPECT_EQ(busiest.rows.size(), 2u);
  // With no bytes the total is 1 and not 0, so a share can be divided out and reads 0.0%.
  EXPECT_EQ(busiest.total, 1);
  EXPECT_EQ(T::shareText(0, busiest.total), "0.0%");
  EXPECT_DOUBLE_EQ(T::barLength(300, 0, 0), 2);
  EXPECT_TRUE(T::countryLinks(w.atlas).empty());
}

TEST(Timeline, RateLabelsAndRightTitles) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0 B/s"},           {1023, "1023 B/s"},          {2048, "2 KB/s"},   {1048575, "1024 KB/s"},
               {1048576, "1.0 MB/s"}, {1536, "2 KB/s"},            {2560, "2 KB/s"},    {0.5, "0 B/s"},
               {1.5, "2 B/s"},        {1e15, "953674316.4 MB/s"}};  // glibc rounds a half to even
  // The unit is chosen before rounding, so 1048575 stays in KB and shows as 1024; MB starts at
  // 1048576 and has one decimal. Halves go to the even neighbour: 2560 is 2.5 KB and reads 2,
  // while 1536 is 1.5 KB and also reads 2.
  for (const auto& c : cases) EXPECT_EQ(T::rateLabel(c.v), c.text) << c.v;
  const auto region = [](std::string_view code) -> std::optional<std::string> {
    if (code == "DE") return "Germany";
    return std::nullopt;
  };
  EXPECT_EQ(T::rightTitle({"DE", 1, false}, region), "Germany");
  // A code without a region name is shown as it is.
  EXPECT_EQ(T::rightTitle({"QQ", 1, false}, region), "QQ");
  EXPECT_EQ(T::rightTitle({"Other", 1, true}, region), "Other");
}

}  // namespace
}  // namespace sarn::app
