// The traffic sections above the destination list for real: offscreen, software renderer, over the
// context's live source on the in-memory VPN service (answering from Guardian fixture files), the
// score cache in the fixture's shared directory and the user rules in its settings store, on manual
// time, beside the destination list they filter. Twelve groups on the map and one selected, the
// class bar and legend with the HTTP and IPv6 lines, red, orange and purple attention cards with
// their context lines and "Nothing needs attention.", the country chips with one selected, in light and dark; taps and keys
// filter the list; Trust moves a denied host to the allow list; frames: one per change with reduced
// motion, none once the spring has settled.
#include "guardian/guardian_traffic_overview_state.hpp"
#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian_live_rig.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

namespace sarn::app {
namespace {

using testing::FrameCounter;
using testing::find;
using testing::saveScreenshot;

constexpr const char* kGroup = "guardian";

kit::GuardianFlow flow(std::string host, std::int64_t bytes, std::string cc, std::int64_t port = 443) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesDown = bytes;
  f.portBytes = {{port, bytes}};
  f.connections = 2;
  f.lastSecsAgo = 600;
  f.cc = std::move(cc);
  return f;
}

kit::GuardianScore scored(std::string host, std::string verdict) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.expires = platform::Date::now().adding(3600);
  s.used = platform::Date::now();
  return s;
}

struct OverviewRig : testing::GuardianLiveRig {
  void show() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      import SarnVPN.Style
      Window {
        width: 560; height: 1000
        color: Theme.pageBackground
        Rectangle {
          anchors.fill: parent; anchors.margins: 12; radius: 12; color: Theme.card
          GuardianTrafficOverview {
            id: overview
            x: 14; y: 14; width: parent.width - 28
            sections: list.listState
            runSelection: list.animatedSelect
          }
          GuardianTrafficList {
            id: list
            x: 10; width: parent.width - 20
            anchors.top: overview.bottom; anchors.topMargin: 16
            anchors.bottom: parent.bottom; anchors.bottomMargin: 10
          }
        }
      })");
    ASSERT_TRUE(window);
  }
  QQuickItem* item(const std::string& name) { return find<QQuickItem>(window.get(), name.c_str()); }
  GuardianTrafficSectionsState* list() {
    auto* l = item("guardianTrafficList");
    return l ? qobject_cast<GuardianTrafficSectionsState*>(l->property("listState").value<QObject*>()) : nullptr;
  }
  GuardianTrafficOverviewState* overview() {
    auto* o = item("guardianTrafficOverview");
    return o ? qobject_cast<GuardianTrafficOverviewState*>(o->property("overviewState").value<QObject*>()) : nullptr;
  }
  KeyedRowsModel* rows(const char* part) { return qobject_cast<KeyedRowsModel*>(overview()->property(part).value<QObject*>()); }
  bool shown() {
    return until([&] { return overview() && list() && !list()->empty() && rows("tiles")->count() > 0; });
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : vpn->messages) out.push_back(m.second);
    return out;
  }
  bool sent(const std::string& message) {
    return until([&] {
      const auto m = messages();
      return std::find(m.begin(), m.end(), message) != m.end();
    });
  }
  void screenshots(const std::string& name) { GuardianLiveRig::screenshots(kGroup, name); }
};

// Twelve groups: one busy, an IPv6 address with a third of the bytes, plain HTTP, a blocked, a
// suspicious and an unusual destination, several countries.
void writeTwelveGroups(OverviewRig& rig, std::int64_t busy = 4'000'000) {
  kit::GuardianFlows report{600, {}};
  report.flows.push_back(flow("www.video.example", busy, "US"));
  for (int i = 1; i <= 6; ++i)
    report.flows.push_back(flow("cdn.g" + std::to_string(i) + ".example", 700'000 - i * 90'000, i % 2 ? "DE" : "NL"));
  report.flows.push_back(flow("2001:db8::5", 4'000'000, "DE"));
  report.flows.push_back(flow("plain.news.example", 400'000, "GB", 80));
  auto refused = flow("bad.tracker.example", 150'000, "RU");
  refused.blocked = 3;
  report.flows.push_back(refused);
  report.flows.push_back(flow("sus.ads.example", 120'000, "US"));
  auto odd = flow("odd.sync.example", 90'000, "FR");
  odd.unusual = true;
  report.flows.push_back(odd);
  rig.writeFlows(report);
  kit::GuardianScoreCache cache;
  auto sus = scored("sus.ads.example", "suspicious");
  sus.label = "Known adware";
  kit::GuardianContext ctx;
  ctx.org = "Adnet Example Holdings Incorporated";
  ctx.asn = 64501;
  ctx.rdns = "edge-198-51-100-23.fra.adnet-example-holdings.net";
  sus.ctx = ctx;
  cache.entries.emplace(sus.host, sus);
  cache.entries.emplace("www.video.example", scored("www.video.example", "known"));
  rig.writeScores(cache);
}

// How far a tile's middle is from the card behind the map: a faded tile lies closer to it.
double contrast(const QImage& shot, QQuickItem* tile, QColor card, qreal scale) {
  const QPointF c = tile->mapToScene(QPointF(tile->width() / 2, tile->height() - 4));
  const QColor px = shot.pixelColor(int(c.x() * scale), int(c.y() * scale));
  return std::abs(px.redF() - card.redF()) + std::abs(px.greenF() - card.greenF()) + std::abs(px.blueF() - card.blueF());
}

// The rows keep their identity across updates: an equal update signals nothing, a change of
// order moves rows (a view keeps their delegates), and only changed values signal.
TEST(KeyedRowsModel, UpdatesMoveInsertRemoveAndSignalOnlyChanges) {
  testing::ensureApplication();
  KeyedRowsModel model({"name", "value"});
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto rows = [](std::initializer_list<std::pair<const char*, int>> items) {
    std::vector<KeyedRowsModel::Row> out;
    for (const auto& [key, value] : items) out.push_back({key, {QString::fromLatin1(key), value}});
    return out;
  };
  const auto names = [&] {
    QStringList out;
    for (int i = 0; i < model.count(); ++i) out << model.value(i, "name").toString();
    return out.join(' ');
  };
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy counts(&model, &KeyedRowsModel::countChanged);
  model.update(rows({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
  const QPersistentModelIndex c = model.index(2);
  const struct {
    std::vector<KeyedRowsModel::Row> next;
    const char* order;
    int changed, moved, counted;
  } steps[] = {
      {rows({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}), "a b c d", 0, 0, 0},
      {rows({{"a", 1}, {"b", 9}, {"c", 3}, {"d", 4}}), "a b c d", 1, 0, 0},
      {rows({{"c", 3}, {"a", 1}, {"d", 4}, {"b", 9}}), "c a d b", 0, 2, 0},
      {rows({{"e", 5}, {"c", 7}, {"b", 9}}), "e c b", 1, 0, 1},
      {rows({{"x", 1}, {"x", 2}}), "x x", 0, 0, 1},
      {rows({}), "", 0, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.order);
    changes.clear();
    moves.clear();
    counts.clear();
    auto next = step.next;
    model.update(std::move(next));
    EXPECT_EQ(names(), step.order);
    EXPECT_EQ(changes.size(), step.changed);
    EXPECT_EQ(moves.size(), step.moved);
    EXPECT_EQ(counts.size(), step.counted);
    if (std::string(step.order) == "e c b") {
      EXPECT_EQ(c.row(), 1) << "c kept its identity";
    }
  }
  EXPECT_EQ(resets.size(), 0);
}

TEST(GuardianTrafficOverview, MapBarCardsAndChipsFilterTheList) {
  OverviewRig rig;
  writeTwelveGroups(rig);
  rig.show();
  ASSERT_TRUE(rig.shown());
  auto* list = rig.list();
  auto* overview = rig.overview();

  // Nine tiles of twelve groups, each with its accessible text.
  ASSERT_EQ(rig.rows("tiles")->count(), 9);
  auto* video = rig.item("tile.video.example");
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->isVisible());
  EXPECT_GT(video->width(), 46);
  EXPECT_FALSE(rig.item("tile.sync.example")) << "the smallest groups get no tile";
  // The bar and legend with both lines.
  ASSERT_TRUE(rig.until([&] { return rig.item("httpLine") && rig.item("httpLine")->isVisible(); }));
  EXPECT_EQ(overview->ipv6Line(), "IPv6: 36% of the traffic");
  // Red, orange and purple cards; the country chips.
  for (const char* card : {"card.bad.tracker.example", "card.sus.ads.example", "card.odd.sync.example"})
    EXPECT_TRUE(rig.until([&] { return rig.item(card) != nullptr; })) << card;
  EXPECT_EQ(rig.rows("cards")->value(0, "accent"), "red");
  EXPECT_EQ(rig.rows("cards")->value(1, "accent"), "orange");
  EXPECT_EQ(rig.rows("cards")->value(2, "accent"), "purple");
  ASSERT_TRUE(rig.until([&] { return rig.item("chip.DE") != nullptr; }));
  // Each card's context lines: who runs it and its reverse name, never the reason again (the tags
  // line holds it), one line each inside the card.
  {
    auto* card = rig.item("card.sus.ads.example");
    auto* lines = find<QQuickItem>(card, "contextLines");
    ASSERT_TRUE(lines);
    auto* who = find<QQuickItem>(lines, "contextWho");
    auto* rdns = find<QQuickItem>(lines, "contextRdns");
    EXPECT_TRUE(lines->isVisible());
    EXPECT_FALSE(find<QQuickItem>(lines, "contextReason")->isVisible());
    EXPECT_TRUE(who->isVisible());
    EXPECT_TRUE(who->property("text").toString().startsWith("Adnet Example Holdings Incorporated"));
    EXPECT_EQ(who->property("lineCount").toInt(), 1) << "compact";
    EXPECT_TRUE(rdns->isVisible());
    EXPECT_EQ(rdns->property("text"), "Reverse DNS: edge-198-51-100-23.fra.adnet-example-holdings.net");
    EXPECT_EQ(rdns->property("lineCount").toInt(), 1);
    EXPECT_FALSE(lines->property("accessibleText").toString().contains("Known adware"));
    const QRectF inCard = lines->mapRectToItem(card, QRectF(0, 0, lines->width(), lines->height()));
    EXPECT_GE(inCard.left(), 12);
    EXPECT_LE(inCard.right(), card->width() - 12 + 0.5);
    EXPECT_LE(inCard.bottom(), card->height() - 12 + 0.5);
    // A destination without a score: its country alone.
    auto* bare = find<QQuickItem>(rig.item("card.bad.tracker.example"), "contextLines");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(find<QQuickItem>(bare, "contextWho")->isVisible());
    EXPECT_FALSE(find<QQuickItem>(bare, "contextRdns")->isVisible());
    EXPECT_FALSE(rig.item("contextLinesSlot"));
  }
  rig.screenshots("traffic-overview");
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
  // The strip scrolls sideways to the last (purple) card.
  auto* strip = rig.item("attentionCards");
  ASSERT_TRUE(strip);
  QMetaObject::invokeMethod(strip, "positionViewAtEnd");
  ASSERT_TRUE(rig.until([&] {
    auto* odd = rig.item("card.odd.sync.example");
    return odd && odd->mapToItem(strip, QPointF(odd->width(), 0)).x() <= strip->width() + 0.5;
  }));
  rig.screenshots("traffic-attention-scrolled");

  // A tile selects its group: the others fade, the list shows the chip; again clears it.
  ASSERT_TRUE(testing::click(video));
  ASSERT_TRUE(rig.until([&] { return list->chipText() == "video.example"; }));
  auto* other = rig.item("tile.2001:db8::5");
  ASSERT_TRUE(other);
  ASSERT_TRUE(rig.until([&] { return other->property("fade").toReal() == 0.35 && video->property("fade").toReal() == 0.9; }));
  {
    const QImage shot = saveScreenshot(rig.window.get(), kGroup, "traffic-map-selected-light");
    const qreal scale = shot.width() / rig.window->width();
    const QColor card = shot.pixelColor(int(18 * scale), int(rig.window->height() / 2 * scale));  // the card's margin
    EXPECT_GT(contrast(shot, video, card, scale), contrast(shot, other, card, scale) + 0.2)
        << "the selected tile stands out from the faded ones";
  }
  rig.screenshots("traffic-map-selected");
  ASSERT_TRUE(testing::click(video));
  ASSERT_TRUE(rig.until([&] { return list->chipText().isEmpty(); }));

  // A class from the legend, then from the bar, each a toggle.
  const int http = int(guardian_protocol::index(GuardianProtocol::http));
  auto* legendHttp = rig.item("legend." + std::to_string(http));
  ASSERT_TRUE(legendHttp);
  ASSERT_TRUE(testing::click(legendHttp));
  ASSERT_TRUE(rig.until([&] { return list->chipText() == "HTTP"; }));
  auto* segmentHttp = rig.item("segment." + std::to_string(http));
  ASSERT_TRUE(segmentHttp);
  EXPECT_GE(segmentHttp->width(), 3);
  ASSERT_TRUE(testing::click(segmentHttp));
  ASSERT_TRUE(rig.until([&] { return list->chipText().isEmpty(); }));

  // Keys: Return on a focused tile, Space on a focused chip.
  auto* tile = rig.item("tile.2001:db8::5");
  tile->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(tile->hasActiveFocus());
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  ASSERT_TRUE(rig.until([&] { return list->chipText() == "2001:db8::5"; }));
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  ASSERT_TRUE(rig.until([&] { return list->chipText().isEmpty(); }));
  auto* de = rig.item("chip.DE");
  de->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(rig.window.get(), Qt::Key_Space);
  ASSERT_TRUE(rig.until([&] { return list->chipText() == QString::fromUtf8("\U0001F1E9\U0001F1EA Germany"); }));
  ASSERT_TRUE(rig.until([&] { return de->property("selected").toBool(); }));
  rig.screenshots("traffic-countries-selected");
  ASSERT_TRUE(testing::click(de));
  ASSERT_TRUE(rig.until([&] { return list->chipText().isEmpty() && !de->property("selected").toBool(); }));
}

TEST(GuardianTrafficOverview, TrustOnADeniedHostMovesItToTheAllowList) {
  OverviewRig rig;
  writeTwelveGroups(rig);
  rig.show();
  ASSERT_TRUE(rig.shown());
  const auto button = [&](const char* which) {
    auto* card = rig.item("card.bad.tracker.example");
    return card ? find<QQuickItem>(card, which) : nullptr;
  };
  ASSERT_TRUE(rig.until([&] { return button("block") != nullptr; }));
  EXPECT_EQ(button("trust")->property("text"), "Trust");
  ASSERT_TRUE(testing::click(button("block")));
  ASSERT_TRUE(rig.sent("guardian-rule:deny:bad.tracker.example"));
  ASSERT_TRUE(rig.until([&] { return button("block")->property("text") == "Blocked"; }));
  ASSERT_TRUE(testing::click(button("trust")));
  ASSERT_TRUE(rig.sent("guardian-rule:allow:bad.tracker.example"));
  ASSERT_TRUE(rig.until([&] {
    return button("trust")->property("text") == "Trusted" && button("block")->property("text") == "Block";
  }));
  const auto rules = userRules(rig.shell->context().settings().store().get());
  EXPECT_EQ(rules.allow, (std::vector<std::string>{"bad.tracker.example"}));
  EXPECT_TRUE(rules.deny.empty());
  // Trusted again, from the keyboard: the host leaves the allow list.
  button("trust")->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(button("trust")->hasActiveFocus());
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  ASSERT_TRUE(rig.sent("guardian-rule:clear:bad.tracker.example"));
  ASSERT_TRUE(rig.until([&] { return button("trust")->property("text") == "Trust"; }));
  EXPECT_TRUE(userRules(rig.shell->context().settings().store().get()).allow.empty());
}

TEST(GuardianTrafficOverview, NothingNeedsAttentionAndNoCountries) {
  OverviewRig rig;
  kit::GuardianFlows report{600, {}};
  report.flows.push_back(flow("www.video.example", 5000, ""));
  report.flows[0].cc.reset();
  rig.writeFlows(report);
  kit::GuardianScoreCache cache;
  cache.entries.emplace("www.video.example", scored("www.video.example", "known"));
  rig.writeScores(cache);
  rig.show();
  ASSERT_TRUE(rig.shown());
  auto* nothing = rig.item("nothingNeedsAttention");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->isVisible());
  EXPECT_EQ(rig.rows("chips")->count(), 0);
  EXPECT_FALSE(rig.item("countryChips")->isVisible());
  // One group: one tile over the whole area less the inset, at a hundred percent.
  auto* tile = rig.item("tile.video.example");
  auto* area = rig.item("mapArea");
  ASSERT_TRUE(tile && area);
  EXPECT_EQ(tile->width(), area->width() - 3);
  EXPECT_EQ(tile->height(), 177);
  rig.screenshots("traffic-overview-nothing");
}

// A 2,000-character group name stays inside its tile; eight classes of one byte beside 10^12 keep
// their slivers and the bar is cut at the row's end instead of spilling over it.
TEST(GuardianTrafficOverview, ExtremesStayInsideTheirPlaces) {
  OverviewRig rig;
  kit::GuardianFlows report{600, {}};
  report.flows.push_back(flow("big.example", 1'000'000'000'000, "US"));
  report.flows.push_back(flow("a." + std::string(2000, 'n') + ".example", 300'000'000'000, "US"));
  for (const std::int64_t port : {80, 53, 993, 22, 5223, 9000})
    report.flows.push_back(flow("p" + std::to_string(port) + ".example", 1, "US", port));
  auto quic = flow("quic.example", 0, "US");
  quic.portBytes.clear();
  quic.udpBytes = 1;
  quic.udpPortBytes = {{443, 1}};
  report.flows.push_back(quic);
  rig.writeFlows(report);
  rig.show();
  ASSERT_TRUE(rig.shown());
  auto* segments = rig.rows("segments");
  ASSERT_TRUE(rig.until([&] { return segments->count() == int(guardian_protocol::count); }));
  qreal right = 0;
  for (int i = 0; i < segments->count(); ++i) {
    auto* segment = rig.item("segment." + segments->value(i, "proto").toString().toStdString());
    ASSERT_TRUE(segment);
    EXPECT_GE(segment->width(), 3);
    right = std::max(right, segment->x() + segment->width());
  }
  auto* bar = rig.item("classBar");
  ASSERT_TRUE(bar);
  EXPECT_GT(right, bar->width()) << "the floors overfill the bar";
  EXPECT_TRUE(bar->clip());
  auto* longTile = rig.item("tile." + std::string(2000, 'n') + ".example");
  ASSERT_TRUE(longTile);
  EXPECT_TRUE(longTile->property("labels").toBool());
  rig.screenshots("traffic-overview-extremes");
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
}

// Reduced motion: a new report and a selection each draw one frame. Otherwise new totals spring
// the tiles, and once they settle nothing more is drawn. The sections alone, over the list's state
// without the list.
TEST(GuardianTrafficOverview, FramesPerChange) {
  for (const bool reduce : {true, false}) {
    SCOPED_TRACE(reduce ? "reduced motion" : "motion");
    OverviewRig rig;
    writeTwelveGroups(rig);
    rig.shell->context().appearance().setReduceMotion(reduce);
    rig.window = rig.shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      import SarnVPN.Style
      Window {
        width: 560; height: 640
        color: Theme.card
        GuardianTrafficSectionsState { id: sections; objectName: "sections" }
        GuardianTrafficOverview { x: 14; y: 14; width: parent.width - 28; sections: sections }
      })");
    ASSERT_TRUE(rig.window);
    auto* window = rig.window.get();
    ASSERT_TRUE(rig.until([&] { return rig.overview() && rig.rows("tiles")->count() == 9; }));
    auto* sections = find<GuardianTrafficSectionsState>(window, "sections");
    ASSERT_TRUE(sections);
    // Until 300 ms pass without a frame: frames the last change left pending come first.
    const auto settle = [&] {
      for (int i = 0; i < 50; ++i) {
        FrameCounter pending(window);
        if (!testing::waitFor([&] { return pending.frames() > 0; }, std::chrono::milliseconds(300))) return;
      }
      ADD_FAILURE() << "the window never stops drawing";
    };
    settle();
    auto* video = rig.item("tile.video.example");
    ASSERT_TRUE(video);
    const qreal before = video->width();

    FrameCounter change(window);
    writeTwelveGroups(rig, 9'000'000);
    sections->reload();
    const auto target = [&] { return rig.rows("tiles")->value(0, "tileW").toReal(); };
    ASSERT_TRUE(rig.until([&] { return std::abs(target() - before) > 20; })) << "the busiest tile grows";
    if (reduce) {
      EXPECT_EQ(video->width(), target()) << "at once";
      QTest::qWait(600);  // an observation window: one frame for the change, no motion after it
      EXPECT_EQ(change.frames(), 1);
    } else {
      // The springs end exactly on their targets.
      const auto settled = [&] {
        auto* tiles = rig.rows("tiles");
        for (int i = 0; i < tiles->count(); ++i) {
          auto* tile = rig.item("tile." + tiles->value(i, "group").toString().toStdString());
          if (!tile || tile->x() != tiles->value(i, "tileX").toReal() || tile->y() != tiles->value(i, "tileY").toReal() ||
              tile->width() != tiles->value(i, "tileW").toReal() || tile->height() != tiles->value(i, "tileH").toReal())
            return false;
        }
        return true;
      };
      EXPECT_TRUE(rig.until(settled)) << "the spring settles on the new layout";
      EXPECT_GT(change.frames(), 3) << "the tiles moved";
      settle();
      FrameCounter idle(window);
      QTest::qWait(600);  // an observation window: the settled map draws nothing by itself
      EXPECT_EQ(idle.frames(), 0);
    }

    FrameCounter selection(window);
    rig.overview()->selectGroup("video.example");
    auto* other = rig.item("tile.2001:db8::5");
    ASSERT_TRUE(other);
    ASSERT_TRUE(rig.until([&] { return other->property("fade").toReal() == 0.35; })) << "the others fade";
    if (reduce) {
      QTest::qWait(600);
      EXPECT_EQ(selection.frames(), 1);
    } else {
      EXPECT_GT(selection.frames(), 3) << "the fade is drawn";
    }
  }
}

}  // namespace
}  // namespace sarn::app
