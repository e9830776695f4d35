// The Timeline page for real: offscreen, software renderer, over the fixture's context with a
// scripted flow table and score cache, filter rows and refusal log, and a wall clock of the
// test's own. Empty texts, subtitles per window, the By app height, the atlas's loop following
// the page, pixel probes of each chart kind and screenshots in light and dark.
#include "traffic/chart_items.hpp"
#include "traffic/timeline_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/guardian/score_cache.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace sarn::app {
namespace {

using testing::find;
using testing::ShellFixture;
using testing::waitFor;
using firewall::FWVerdict;

constexpr const char* kGroup = "traffic";
// 2024-12-18 10:10:00 UTC.
constexpr double kNow = 1734516600;

struct TimelineRig {
  std::shared_ptr<testing::ScriptedTrafficSource> traffic = std::make_shared<testing::ScriptedTrafficSource>();
  std::shared_ptr<testing::ScriptedGuardLog> log = std::make_shared<testing::ScriptedGuardLog>();
  testing::FlowRowsFirewall* firewall = nullptr;
  double clock = kNow;
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;

  TimelineRig() {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [this](AppContext::Parts& parts) {
      parts.trafficSource = traffic;
      auto fw = std::make_unique<testing::FlowRowsFirewall>();
      firewall = fw.get();
      parts.firewall = std::move(fw);
      parts.guardStore = log;
      parts.wallClock = [this] { return platform::Date::fromUnix(clock); };
    });
  }
  ~TimelineRig() {
    window.reset();
    shell.reset();
  }
  MacTrafficAtlas& atlas() { return shell->context().trafficAtlas(); }
  void show() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Traffic
      Window { width: 980; height: 1500; MacTimelinePage { anchors.fill: parent } })");
    ASSERT_TRUE(window);
  }
  QQuickItem* page() { return find<QQuickItem>(window.get(), "timelinePage"); }
  TimelineState* state() { return qobject_cast<TimelineState*>(page()->property("timelineState").value<QObject*>()); }
  void pass() {
    bool done = false;
    atlas().refresh([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
  }
  // A throughput sample every `step` seconds over `span` up to now, download rising and falling.
  void samples(double span, double step) {
    TunnelFields f;
    f.state = VpnState::connected();
    clock = kNow - span - step;
    shell->tunnel().set(f);
    pass();
    for (double t = kNow - span; t <= kNow; t += step) {
      clock = t;
      const double phase = (t - (kNow - span)) / span;
      f.sessionRx += std::uint64_t(step * (200000 + 150000 * std::sin(phase * 9)));
      f.sessionTx += std::uint64_t(step * (40000 + 30000 * std::cos(phase * 7)));
      shell->tunnel().set(f);
      atlas().sampleThroughput();
    }
    clock = kNow;
  }
  // Flows of `apps` apps over the last day to 14 destinations in 14 countries (both columns of
  // the apps-to-countries chart fold), a few refusals, hosts with bytes.
  void fixture(int apps) {
    static const char* codes[] = {"US", "DE", "NL", "FR", "GB", "ZZ", "JP", "SG", "BR", "CA", "SE", "IT", "ES", "AU"};
    const auto host = [](int i) {
      return i == 5 ? std::string("very-long-host-name.with.many.labels.cdn.example-network.example")
                    : "host" + std::to_string(i) + ".example";
    };
    std::vector<firewall::FWFlow> rows;
    for (int i = 0; i < 400; ++i)
      rows.push_back({.at = kNow - double(i * i % 86000), .app = "org.example.App" + std::to_string(i % apps),
                      .host = host(i % 14), .port = 443, .verdict = i % 9 == 0 ? FWVerdict::block : FWVerdict::allow});
    firewall->setFlows(rows);
    kit::GuardianFlows table{3600, {}};
    for (int i = 0; i < 14; ++i) {
      kit::GuardianFlow g;
      g.host = host(i);
      g.bytesDown = 9'000'000 / (i + 1);
      g.bytesUp = 400'000 / (i + 1);
      g.connections = 30 - i;
      g.blocked = i == 1 ? 1 : 0;
      table.flows.push_back(g);
      kit::GuardianScore s;
      s.host = host(i);
      s.cc = codes[i];
      s.verdict = "known";
      traffic->cache.entries.emplace(s.host, s);
    }
    traffic->reply = table;
    log->rows.clear();
    for (int i = 0; i < 40; ++i) log->rows.push_back({.host = "bad.example", .ts = platform::Date::fromUnix(kNow - 97.0 * i * i)});
  }
  void screenshots(const std::string& name) { shell->saveLightAndDark(window.get(), kGroup, name); }
};

TEST(TimelinePage, EmptyPageShowsItsSixEmptyTexts) {
  TimelineRig rig;
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().updatedAt().has_value(); }));
  EXPECT_TRUE(rig.atlas().running());
  const char* cards[][2] = {
      {"throughputCard", "No samples yet: throughput is sampled while the tunnel is up and this page is open."},
      {"connectionsCard", "No connections in this window."},
      {"blockedCard", "Nothing blocked in this window."},
      {"busiestCard", "No traffic yet."},
      {"byAppCard", "The per-app firewall has not seen anything yet."},
      {"countriesCard", "Countries appear as destinations are scored."}};
  for (const auto& [name, empty] : cards) {
    auto* card = find<QQuickItem>(rig.window.get(), name);
    ASSERT_TRUE(card) << name;
    EXPECT_TRUE(card->property("empty").toBool()) << name;
    EXPECT_EQ(card->property("emptyText").toString(), empty) << name;
  }
  rig.screenshots("timeline-empty");
}

TEST(TimelinePage, WindowsSubtitlesAndScreenshots) {
  TimelineRig rig;
  rig.fixture(12);
  rig.samples(86400, 60);
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().updatedAt().has_value(); }));
  auto* st = rig.state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->window(), "1 h");
  struct Case {
    const char* window;
    const char* connections;
    const char* blocked;
  } cases[] = {{"15 min", "new connections per minute, by app", "refused per minute"},
               {"24 h", "new connections per 15 min, by app", "refused per 15 min"},
               {"1 h", "new connections per minute, by app", "refused per minute"}};
  for (const auto& c : cases) {
    const int before = st->recomputes();
    st->setWindow(c.window);
    EXPECT_EQ(st->recomputes(), before + 1) << "once per window change";
    EXPECT_EQ(st->connectionsSubtitle(), c.connections);
    EXPECT_EQ(st->blockedSubtitle(), c.blocked);
    EXPECT_TRUE(st->hasThroughput()) << c.window;
    EXPECT_TRUE(st->hasConnections()) << c.window;
    EXPECT_TRUE(st->hasLinks());
    auto* byApp = find<QQuickItem>(rig.window.get(), "byAppChart");
    ASSERT_TRUE(byApp);
    EXPECT_EQ(byApp->height(), 270) << "ten apps";
    std::string name = std::string("timeline-") + c.window;
    std::ranges::replace(name, ' ', '-');
    rig.screenshots(name);
  }
  // The By app card and the busiest rows do not follow the window.
  EXPECT_EQ(st->busiest().size(), 10);
  // Both columns fold: eight apps and ten countries on their own, each with an "Other" bar.
  const auto& sankey = st->data().sankey;
  ASSERT_EQ(sankey.left.size(), 9u);
  ASSERT_EQ(sankey.right.size(), 11u);
  EXPECT_TRUE(sankey.left.back().fold && sankey.right.back().fold);
  EXPECT_EQ(st->data().rightTitles.back(), "Other");
  // A window switch and a publish right after it: both take effect, the subtitles follow.
  st->setWindow("24 h");
  rig.pass();
  EXPECT_EQ(st->data().window, MacTimelinePage::Window::day);
  EXPECT_EQ(st->connectionsSubtitle(), "new connections per 15 min, by app");
  EXPECT_EQ(st->blockedSubtitle(), "refused per 15 min");
}

TEST(TimelinePage, MarkupAndLongAppNamesArePlainTextElided) {
  TimelineRig rig;
  const std::string longName(10 * 1024, 'w');
  std::vector<firewall::FWFlow> rows;
  for (int i = 0; i < 6; ++i)
    rows.push_back({.at = kNow - 60.0 * i, .app = i % 2 ? "<b>bold</b> &amp; <i>app</i>" : longName, .host = "a.example", .port = 443});
  rig.firewall->setFlows(rows);
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().updatedAt().has_value(); }));
  auto* chart = find<QQuickItem>(rig.window.get(), "byAppChart");
  ASSERT_TRUE(chart);
  QStringList shown;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->property("textFormat").isValid()) {
      EXPECT_EQ(i->property("textFormat").toInt(), int(Qt::PlainText));
      EXPECT_LE(i->width(), 114);
      shown << i->property("text").toString();
    }
    for (auto* c : i->childItems()) walk(c);
  };
  walk(chart);
  EXPECT_TRUE(shown.contains("<b>bold</b> &amp; <i>app</i>")) << shown.join("|").left(200).toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(longName)));
  rig.screenshots("timeline-hostile-names");
}

TEST(TimelinePage, OneAppGivesAByAppChartOf54AndPixelProbes) {
  TimelineRig rig;
  // One app; one refused hour two hours ago; a sample 30 minutes ago.
  rig.firewall->setFlows({{.at = kNow - 600, .app = "org.example.Solo", .host = "a.example", .port = 443},
                          {.at = kNow - 500, .app = "org.example.Solo", .host = "a.example", .port = 443,
                           .verdict = FWVerdict::block}});
  rig.log->rows = {{.host = "x", .ts = platform::Date::fromUnix(kNow - 7200 + 60)}};
  rig.samples(1800, 300);
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().updatedAt().has_value(); }));
  auto* byApp = find<QQuickItem>(rig.window.get(), "byAppChart");
  ASSERT_TRUE(byApp);
  EXPECT_EQ(byApp->height(), 54);
  rig.state()->setWindow("24 h");
  const QImage image = rig.window->grabWindow();
  const auto pixel = [&](QQuickItem* item, double x, double y) {
    const QPointF at = item->mapToScene(QPointF(x, y));
    return image.pixelColor(int(at.x()), int(at.y()));
  };
  const QColor deep(189, 0, 0);
  // Blocked: the refused hour's column (08:00) is brandDeep; the next hour's is not.
  auto* blocked = find<TimeChartItem>(rig.window.get(), "chart.blocked");
  ASSERT_TRUE(blocked);
  const double h = blocked->height() - TimeChartItem::kAxisHeight;
  const double hour = std::floor((kNow - 7200 + 60) / 3600) * 3600;
  EXPECT_EQ(pixel(blocked, blocked->xFor(hour + 1800), h - 2), deep);
  EXPECT_NE(pixel(blocked, blocked->xFor(hour + 3600 + 1800), h - 2), deep);
  // Throughput: at a sample, the download line is red and the upload line blue.
  auto* throughput = find<TimeChartItem>(rig.window.get(), "chart.throughput");
  ASSERT_TRUE(throughput);
  const auto& points = rig.state()->data().throughput;
  ASSERT_GE(points.size(), 4u);
  const double t = points[2].t.unixSeconds();
  // The line is 1.5 points wide: the most coloured pixel within two of its value.
  const auto strongest = [&](double y, bool red) {
    int best = -255;
    for (int dy = -2; dy <= 2; ++dy) {
      const QColor c = pixel(throughput, throughput->xFor(t), y + dy);
      best = std::max(best, red ? c.red() - c.blue() : c.blue() - c.red());
    }
    return best;
  };
  EXPECT_GT(strongest(throughput->yFor(points[2].value), true), 120) << "download in crimson";
  EXPECT_GT(strongest(throughput->yFor(points[3].value), false), 120) << "upload in blue";
  // By app: the allowed part in crimson, then the refused part in brandDeep.
  auto* apps = find<TimeChartItem>(rig.window.get(), "chart.apps");
  ASSERT_TRUE(apps);
  EXPECT_EQ(pixel(apps, apps->width() * 0.25, 12), QColor(226, 35, 43));
  EXPECT_EQ(pixel(apps, apps->width() * 0.75, 12), deep);
  rig.screenshots("timeline-one-app");
}

TEST(TimelinePage, StackedAreaTopAndRibbonColours) {
  TimelineRig rig;
  // Two apps in one minute: 2 and 3 connections; each to a scored country.
  std::vector<firewall::FWFlow> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({.at = kNow - 1200 + i, .app = i < 2 ? "org.example.A" : "org.example.B",
                    .host = i < 2 ? "a.example" : "b.example", .port = 443});
  rig.firewall->setFlows(rows);
  for (const auto& [host, cc] : {std::pair{"a.example", "DE"}, std::pair{"b.example", "US"}}) {
    kit::GuardianScore s;
    s.host = host;
    s.cc = cc;
    s.verdict = "known";
    rig.traffic->cache.entries.emplace(s.host, s);
  }
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().updatedAt().has_value(); }));
  const QImage image = rig.window->grabWindow();
  const auto pixel = [&](QQuickItem* item, double x, double y) {
    const QPointF at = item->mapToScene(QPointF(x, y));
    return image.pixelColor(int(at.x()), int(at.y()));
  };
  auto* chart = find<TimeChartItem>(rig.window.get(), "chart.connections");
  ASSERT_TRUE(chart);
  const double column = std::floor((kNow - 1200) / 60) * 60;
  const double x = chart->xFor(column);
  // The top series (B, the second colour) reaches the sum of both; above it is the card.
  const QColor inside = pixel(chart, x, chart->yFor(5) + 3);
  const QColor above = pixel(chart, x, chart->yFor(5) - 4);
  EXPECT_EQ(inside, QColor(0, 122, 255)) << inside.name().toStdString();
  EXPECT_NE(above, QColor(0, 122, 255));
  EXPECT_EQ(pixel(chart, x, chart->yFor(0) - 3), QColor(226, 35, 43)) << "the bottom series, A";
  // Ribbons take the colour of their left node's index: B (3 rows) first in crimson, A in blue.
  auto* sankey = find<SankeyItem>(rig.window.get(), "sankey");
  ASSERT_TRUE(sankey);
  const auto& ribbons = sankey->drawing().ribbons;
  ASSERT_EQ(ribbons.size(), 2u);
  for (const auto& r : ribbons) {
    const QColor c = pixel(sankey, r.start.x + 4, (r.start.y + r.back.y) / 2);
    if (r.palette == 0) EXPECT_GT(c.red(), c.blue() + 40) << c.name().toStdString();
    else EXPECT_GT(c.blue(), c.red() + 40) << c.name().toStdString();
  }
  rig.screenshots("timeline-two-apps");
}

TEST(TimelinePage, TheAtlasLoopFollowsThePageAndTheWindowStartsAtAnHour) {
  TimelineRig rig;
  rig.show();
  ASSERT_TRUE(waitFor([&] { return rig.atlas().running(); }));
  auto* st = rig.state();
  st->setWindow("24 h");
  rig.page()->setVisible(false);
  EXPECT_FALSE(rig.atlas().running());
  rig.page()->setVisible(true);
  EXPECT_TRUE(rig.atlas().running());
  EXPECT_EQ(st->window(), "1 h");
  // One recompute per publish, and no frame while nothing changes.
  const int before = st->recomputes();
  testing::FrameCounter published(rig.window.get());
  rig.pass();
  EXPECT_EQ(st->recomputes(), before + 1);
  // The publish's own frame, which a loaded machine can draw late.
  waitFor([&] { return published.frames() > 0; }, std::chrono::seconds(2));
  testing::FrameCounter frames(rig.window.get());
  QTest::qWait(300);
  EXPECT_EQ(frames.frames(), 0);
  // A Map page shown before this one is hidden keeps the loop going.
  rig.atlas().start();
  rig.page()->setVisible(false);
  EXPECT_TRUE(rig.atlas().running());
  rig.atlas().stop();
  EXPECT_FALSE(rig.atlas().running());
}

}  // namespace
}  // namespace sarn::app
