// The Timeline page at the atlas's bounds (offscreen, software renderer): 17,280 throughput
// samples, 3,000 filter rows of 300 apps, 2,000 refusal times and 3,000 app-to-country links.
// Measured: one atlas publish with the page's recompute and the window's repaint, next to painting
// the same samples as one QPainterPath polyline in the same run (goal: within one 60 Hz frame);
// then the frames drawn over the page's own loop (goal: one per publish, none between).
// usage: bench_timeline [--rounds N]
#include "traffic/timeline_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/guardian/score_cache.hpp>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace sarn;
using namespace sarn::app;
using sarn::app::testing::ShellFixture;

constexpr double kNow = 1734516600;

constexpr const char* kWindow = R"qml(
import QtQuick
import SarnVPN.Traffic
Window { width: 1100; height: 1500; MacTimelinePage { objectName: "page"; anchors.fill: parent } }
)qml";

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  sarn::app::testing::ensureApplication();

  auto traffic = std::make_shared<sarn::app::testing::ScriptedTrafficSource>();
  auto log = std::make_shared<sarn::app::testing::ScriptedGuardLog>();
  sarn::app::testing::FlowRowsFirewall* firewall = nullptr;
  double clock = kNow;
  ShellFixture shell(ShellFixture::Keys{}, [&](AppContext::Parts& parts) {
    parts.trafficSource = traffic;
    auto fw = std::make_unique<sarn::app::testing::FlowRowsFirewall>();
    firewall = fw.get();
    parts.firewall = std::move(fw);
    parts.guardStore = log;
    parts.wallClock = [&] { return platform::Date::fromUnix(clock); };
  });
  // 3,000 rows, each a link of its own: app i % 300 to one of ten countries per app.
  const auto& centroids = MacTrafficAtlas::centroids();
  std::vector<firewall::FWFlow> rows;
  for (int i = 0; i < 3000; ++i) {
    const std::string host = "host" + std::to_string(i) + ".example";
    rows.push_back({.at = kNow - 28.0 * i, .app = "org.example.App" + std::to_string(i % 300), .host = host, .port = 443,
                    .verdict = i % 11 == 0 ? firewall::FWVerdict::block : firewall::FWVerdict::allow});
    kit::GuardianScore s;
    s.host = host;
    s.cc = std::string(centroids[std::size_t((i % 300 + 61 * (i / 300)) % 80)].code);
    s.verdict = "known";
    traffic->cache.entries.emplace(host, s);
  }
  firewall->setFlows(rows);
  kit::GuardianFlows table{86400, {}};
  for (int i = 0; i < 400; ++i) {
    kit::GuardianFlow g;
    g.host = "host" + std::to_string(i * 7) + ".example";
    g.bytesDown = 100000 + i * 1000;
    g.connections = 1 + i % 5;
    table.flows.push_back(g);
  }
  traffic->reply = table;
  for (int i = 0; i < 2000; ++i) log->rows.push_back({.host = "x", .ts = platform::Date::fromUnix(kNow - 43.0 * i)});

  auto& atlas = shell.context().trafficAtlas();
  TunnelFields f;
  f.state = VpnState::connected();
  clock = kNow - 86400;
  shell.tunnel().set(f);
  atlas.sampleThroughput();
  for (int i = 1; i <= 17280; ++i) {
    clock = kNow - 86400 + 5.0 * i;
    f.sessionRx += std::uint64_t(5 * (200000 + 150000 * std::sin(i / 900.0)));
    f.sessionTx += std::uint64_t(5 * (40000 + 30000 * std::cos(i / 700.0)));
    shell.tunnel().set(f);
    atlas.sampleThroughput();
  }
  clock = kNow;

  auto window = shell.showQml(kWindow);
  if (!window) return 1;
  auto* page = sarn::app::testing::find<QQuickItem>(window.get(), "page");
  auto* state = qobject_cast<TimelineState*>(page->property("timelineState").value<QObject*>());
  if (!state) return 1;
  state->setWindow("24 h");
  sarn::app::testing::waitFor([&] { return atlas.updatedAt().has_value(); });

  // A publish: the atlas's pass (its merge included), the page's recompute and the repaint.
  QElapsedTimer t;
  double pageMs = 0, publishMs = 0;
  for (int r = 0; r < rounds; ++r) {
    t.start();
    bool done = false;
    atlas.refresh([&] { done = true; });
    publishMs += double(t.nsecsElapsed()) / 1e6;
    QImage frame = window->grabWindow();
    pageMs += double(t.nsecsElapsed()) / 1e6;
    if (!done || frame.isNull()) return 1;
  }
  pageMs /= rounds;
  publishMs /= rounds;
  std::printf("of which the pass and the page's recompute: %.2f ms\n", publishMs);
  // The baseline: the same samples as one polyline in a chart-sized image.
  const auto& samples = atlas.throughput();
  double polyMs = 0;
  for (int r = 0; r < rounds; ++r) {
    t.start();
    QImage image(1000, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const QPointF pt(double(i) / double(samples.size()) * 1000, 200 - samples[i].rx / 400000 * 200);
      if (i == 0) path.moveTo(pt);
      else path.lineTo(pt);
    }
    p.strokePath(path, QPen(Qt::red, 1.5));
    p.end();
    polyMs += double(t.nsecsElapsed()) / 1e6;
  }
  polyMs /= rounds;
  std::printf("publish + recompute + repaint at the bounds: %.2f ms; one polyline of %zu samples: %.2f ms; ratio %.2f "
              "(goal: within a 16.7 ms frame)\n",
              pageMs, samples.size(), polyMs, pageMs / std::max(polyMs, 1e-3));

  // Frames come with publishes (the page's loop runs every 5 s), never between them.
  QTest::qWait(200);
  int publishes = 0;
  auto sub = atlas.changed().connect([&] { ++publishes; });
  sarn::app::testing::FrameCounter frames(window.get());
  const int before = state->recomputes();
  QTest::qWait(12000);
  std::printf("12 s of the page's loop: %d publishes, %d recomputes, %d frames (goal: no more frames than publishes)\n",
              publishes, state->recomputes() - before, frames.frames());
  return 0;
}
