// The destination list for real: offscreen, software renderer, over the context's first-party-
// filtered live source on the in-memory VPN service (answering from Guardian fixture files and
// recording every message), a score cache in the fixture's shared directory and the user rules in
// its settings store, on manual time. About thirty destinations with groups open and closed, the
// chip of a group, a class and a country, the context menu, the empty state, in light and dark;
// Block and Allow reach the service from a right click, a swipe, the menu key and Shift+F10, and
// the row then reads "Blocked"; a country's flag draws in colour; a selection fades the list in
// unless the desktop asks for reduced motion.
#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian_live_rig.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <gtest/gtest.h>

#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QAbstractItemModelTester>
#include <QTest>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::find;
using testing::saveScreenshot;

// Runs the traffic list in a real window and checks its rows, its model and the rules it sends and
// stores. A test writes flows, and scores where it needs them, as fixtures, calls show(), then
// waits with until() for the list's state object to fill, since the report arrives after the
// window does. The same state object feeds the view and is read by the assertions, so a test can
// act through the mouse, the keys or the state and compare model with screen. Rule changes are
// checked in the VPN service's messages and in the settings store.
constexpr const char* kGroup = "guardian";

// Builds an ordinary destination: no flag set, last seen 900 seconds ago, country US unless given.
// Tests then change single fields to make one stand out.
kit::GuardianFlow flow(std::string host, std::int64_t down, std::int64_t port = 443, std::string cc = "US") {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesDown = down;
  f.bytesUp = down / 10;
  // The port carries both directions: 40000 down gives 4000 up and 44000 on the port. Byte fields
  // changed later do not alter this total.
  f.portBytes = {{port, down + down / 10}};
  f.connections = 3;
  f.lastSecsAgo = 900;
  f.cc = std::move(cc);
  return f;
}

struct ListRig : testing::GuardianLiveRig {
  void show() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      import SarnVPN.Style
      Window {
        width: 520; height: 760
        color: Theme.pageBackground
        Rectangle { anchors.fill: parent; anchors.margins: 12; radius: 12; color: Theme.card
          GuardianTrafficList { anchors.fill: parent; anchors.margins: 10 } }
      })");
    ASSERT_TRUE(window);
  }
  // Gives null while the list item is not there, so waits test state() before they use it.
  GuardianTrafficSectionsState* state() {
    auto* list = find<QQuickItem>(window.get(), "guardianTrafficList");
    return list ? qobject_cast<GuardianTrafficSectionsState*>(list->property("listState").value<QObject*>()) : nullptr;
  }
  void screenshots(const std::string& name) { GuardianLiveRig::screenshots(kGroup, name); }
  // Keeps the second part of each recorded pair, the message text, in the order sent.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : vpn->messages) out.push_back(m.second);
    return out;
  }
};

// The entry expires an hour from now, so it stays current for the whole test. Its service name
// becomes the group title; a test that resets service lets the host fall into a group named after
// its domain.
kit::GuardianScore scored(std::string host, std::string verdict, std::optional<std::string> seenBy = {}) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.service = "Example CDN";
  s.cls = "cdn";
  s.seenBy = std::move(seenBy);
  s.expires = platform::Date::now().adding(3600);
  s.used = platform::Date::now();
  return s;
}

TEST(GuardianTrafficList, GroupsRowsChipsMenuAndBlock) {
  ListRig rig;
  kit::GuardianFlows report{600, {}};
  // Traffic falls by 1000 per host, so edge0 is the busiest. The twelve add up to 10,734,000 bytes
  // down and 1,073,400 up, more than the 9,000,100 of the upload below, which makes this group
  // number 0 for the toggle.
  for (int i = 0; i < 12; ++i) report.flows.push_back(flow("edge" + std::to_string(i) + ".cdn.example", 900000 - i * 1000));
  for (int i = 0; i < 8; ++i) report.flows.push_back(flow("api" + std::to_string(i) + ".shop.example", 40000, 443, "DE"));
  // Port 80 gives the HTTP selection below something to match.
  for (int i = 0; i < 6; ++i) report.flows.push_back(flow("192.0.2." + std::to_string(i + 1), 3000, 80, "NL"));
  auto odd = flow("odd.tracker.example", 50000, 80);
  odd.unusual = true;
  odd.lastSecsAgo = 20;
  auto upload = flow("backup.cloud.example", 0, 443);
  upload.bytesUp = 9'000'000;
  upload.bytesDown = 100;
  upload.longLived = true;
  auto bad = flow("bad.tracker.example", 20000, 443);
  bad.lastSecsAgo = 60;
  // A host name that looks like markup, so the screenshots show whether the row prints the tags as
  // plain text.
  auto markup = flow("<b>x</b>.tracker.example", 1000, 443);
  // With these four the report has 12 + 8 + 6 + 4 = 30 destinations.
  report.flows.insert(report.flows.end(), {odd, upload, bad, markup});
  rig.writeFlows(report);
  kit::GuardianScoreCache cache;
  for (int i = 0; i < 12; ++i) {
    // Edges 0, 3, 6 and 9 are known and the others clear. Neither verdict calls for attention, so
    // their group must start closed.
    auto s = scored("edge" + std::to_string(i) + ".cdn.example", i % 3 == 0 ? "known" : "clear");
    cache.entries.emplace(s.host, s);
  }
  auto badScore = scored("bad.tracker.example", "blocked", "rare");
  // Without a service the host joins tracker.example, where its verdict and the unusual flow keep
  // the group open.
  badScore.service.reset();
  badScore.label = "Known phishing";
  cache.entries.emplace(badScore.host, badScore);
  auto oddScore = scored("odd.tracker.example", "suspicious");
  oddScore.service.reset();
  cache.entries.emplace(oddScore.host, oddScore);
  rig.writeScores(cache);

  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && !rig.state()->empty(); }));
  auto* state = rig.state();
  // Groups: "Example CDN" (closed, nothing needs attention), "tracker.example" (open: attention),
  // "shop.example", "192.0.2.x" addresses one by one…
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "group.Example CDN") != nullptr; }));
  EXPECT_TRUE(find<QQuickItem>(rig.window.get(), "destination.odd.tracker.example"));
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "destination.edge0.cdn.example")) << "a closed group shows no rows";
  state->toggle(0);  // open the busiest group
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "destination.edge0.cdn.example") != nullptr; }));
  rig.screenshots("traffic-list");

  // The chip for a group, a class and a country.
  const struct {
    const char* name;
    std::function<void()> select;
    QString chip;
  } chips[] = {
      {"group", [&] { state->traffic()->selectGroup("shop.example"); }, "shop.example"},
      {"class", [&] { state->traffic()->selectProtocol(GuardianProtocol::http); }, "HTTP"},
      {"country", [&] { state->traffic()->selectCountry("DE"); }, QString::fromUtf8("\U0001F1E9\U0001F1EA Germany")},
  };
  // Nothing is cleared between the rounds, so each selection has to take the chip over from the
  // one before.
  for (const auto& c : chips) {
    c.select();
    ASSERT_TRUE(rig.until([&] { return state->chipText() == c.chip; })) << c.name;
    const QImage shot = saveScreenshot(rig.window.get(), kGroup, std::string("traffic-list-chip-") + c.name + "-light");
    if (std::string(c.name) == "country") {
      // The flag's gold stripe: without a colour emoji font the pair draws as two boxes in ink.
      auto* text = find<QQuickItem>(rig.window.get(), "filterChipText");
      ASSERT_TRUE(text);
      const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
      // The item's box is in window units but the shot is in device pixels: a shot 1040 wide of
      // the 520 wide window gives a scale of 2.
      const qreal scale = shot.width() / rig.window->width();
      int gold = 0;
      for (int y = int(box.top() * scale); y < int(box.bottom() * scale); ++y)
        for (int x = int(box.left() * scale); x < int(box.right() * scale); ++x) {
          const QColor px = shot.pixelColor(x, y);
          // Strong red, fairly strong green and little blue. The flag's black stripe fails on red
          // and its red stripe on green, and so does grey or black ink, where the three channels
          // are about equal.
          gold += px.red() > 200 && px.green() > 150 && px.blue() < 90;
        }
      EXPECT_GT(gold, 6) << "the German flag draws in colour";
    }
  }
  auto* chip = find<QQuickItem>(rig.window.get(), "filterChip");
  ASSERT_TRUE(chip);
  ASSERT_TRUE(testing::click(chip));
  ASSERT_TRUE(rig.until([&] { return state->chipText().isEmpty(); }));

  // The context menu, then Block from it, on the rows a search keeps.
  state->setQuery("tracker");
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "destination.bad.tracker.example") != nullptr; }));
  auto* row = find<QQuickItem>(rig.window.get(), "destination.bad.tracker.example");
  ASSERT_TRUE(row);
  // A right click, as a user would open it.
  const QPointF middle = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
  QTest::mouseClick(rig.window.get(), Qt::RightButton, {}, middle.toPoint());
  // The menu belongs to the row and is made on first use, so it can be looked up only after the
  // click.
  auto* menu = find<QObject>(row, "rowMenu");
  ASSERT_TRUE(menu);
  // A popup reports opened once its enter transition is over, so the item clicked below has
  // reached its final place.
  ASSERT_TRUE(rig.until([&] { return menu->property("opened").toBool(); }));
  auto* blockItem = find<QQuickItem>(menu, "menuBlock");
  ASSERT_TRUE(blockItem);
  rig.screenshots("traffic-list-menu");
  ASSERT_TRUE(testing::click(blockItem));
  ASSERT_TRUE(rig.until([&] {
    const auto m = rig.messages();
    return std::find(m.begin(), m.end(), "guardian-rule:deny:bad.tracker.example") != m.end();
  }));
  // The message alone is not enough: the rule must also be in the store.
  EXPECT_EQ(userRules(rig.shell->context().settings().store().get()).deny,
            (std::vector<std::string>{"bad.tracker.example"}));
  // The row is found by its title, since its index depends on the groups above it. A poll that
  // finds no such row, or one without the flag, returns false and is tried again until the new
  // rule has reached the model.
  ASSERT_TRUE(rig.until([&] {
    for (int i = 0; i < state->rowCount(); ++i) {
      const auto ix = state->index(i);
      if (state->data(ix, GuardianTrafficSectionsState::TitleRole) != "bad.tracker.example") continue;
      return state->data(ix, GuardianTrafficSectionsState::FlagCountRole).toInt() > 0 &&
             state->data(ix, GuardianTrafficSectionsState::Flag0TextRole) == "Blocked";
    }
    return false;
  }));
  saveScreenshot(rig.window.get(), kGroup, "traffic-list-blocked-light");
  // ADD_FAILURE does not stop the test, so one run reports each layout fault found.
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
}

// Every row sits in the open "shop.example" group: it needs attention, so it starts open.
void writeShopFixture(ListRig& rig, const std::vector<std::string>& hosts) {
  kit::GuardianFlows report{600, {}};
  for (const auto& host : hosts) {
    auto f = flow(host, 40000);
    // An unusual flow is what makes a group need attention. The groups follow the host names:
    // red1.beta.example lands in beta.example.
    f.unusual = true;
    report.flows.push_back(f);
  }
  rig.writeFlows(report);
}

// Searches the whole history, so a message from an earlier step would match too. Callers need a
// host and action not used before.
bool hasMessage(const ListRig& rig, const std::string& message) {
  const auto m = rig.messages();
  return std::find(m.begin(), m.end(), message) != m.end();
}

TEST(GuardianTrafficList, BlockAndAllowBySwipeMenuKeyAndShiftF10) {
  // Each case has its own host, as one window serves them all and the rules pile up; the final
  // check expects all four.
  const struct {
    const char* how;
    const char* host;
    const char* action;  // the menu item or swipe button
    const char* message;
  } cases[] = {
      {"swipe", "a.shop.example", "swipeBlock", "guardian-rule:deny:a.shop.example"},
      {"swipe", "b.shop.example", "swipeAllow", "guardian-rule:allow:b.shop.example"},
      {"menu key", "c.shop.example", "menuAllow", "guardian-rule:allow:c.shop.example"},
      {"shift+f10", "d.shop.example", "menuBlock", "guardian-rule:deny:d.shop.example"},
  };
  ListRig rig;
  writeShopFixture(rig, {"a.shop.example", "b.shop.example", "c.shop.example", "d.shop.example"});
  rig.show();
  auto* window = rig.window.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.host);
    const std::string name = std::string("destination.") + c.host;
    ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(window, name.c_str()) != nullptr; }));
    auto* row = find<QQuickItem>(window, name.c_str());
    const std::string how = c.how;
    if (how == "swipe") {
      // A leftward drag across the row, as with a trackpad or mouse, opens the trailing actions.
      const qreal y = row->height() / 2;
      QTest::mousePress(window, Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() - 10, y)).toPoint());
      // Twelve moves of 7% of the width make the press a drag and not a click. On a row 500 wide
      // the pointer goes from 490 in steps of 35 to 70 and is released at 50.
      for (int step = 1; step <= 12; ++step)
        QTest::mouseMove(window, row->mapToScene(QPointF(row->width() - 10 - step * row->width() * 0.07, y)).toPoint());
      QTest::mouseRelease(window, Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() * 0.1, y)).toPoint());
      ASSERT_TRUE(rig.until([&] { return row->property("swipeComplete").toBool(); })) << "the swipe stays open";
      // A swipe position of -1 means the row is fully open towards its trailing side; 0 means
      // closed.
      EXPECT_EQ(row->property("swipePosition").toDouble(), -1);
      if (std::string(c.action) == "swipeBlock") rig.screenshots("traffic-list-swipe");
    } else {
      // Key clicks go to the item with active focus, so without this the menu keys would miss the
      // row.
      row->forceActiveFocus();
      ASSERT_TRUE(row->hasActiveFocus());
      if (how == "menu key")
        QTest::keyClick(window, Qt::Key_Menu);
      else
        QTest::keyClick(window, Qt::Key_F10, Qt::ShiftModifier);
      auto* menu = find<QObject>(row, "rowMenu");
      ASSERT_TRUE(menu);
      ASSERT_TRUE(rig.until([&] { return menu->property("opened").toBool(); }));
      // The grab also lays the menu out before its item is clicked.
      saveScreenshot(window, kGroup, "traffic-list-menu-" + std::string(how == "menu key" ? "menu-key" : "shift-f10") + "-light");
    }
    // Looked up under this row, because the other rows use the same object names for their buttons
    // and menu items.
    auto* action = find<QQuickItem>(row, c.action);
    ASSERT_TRUE(action);
    ASSERT_TRUE(testing::click(action));
    ASSERT_TRUE(rig.until([&] { return hasMessage(rig, c.message); }));
    if (how == "swipe") {
      // Acting on a swipe button must also close the row, which takes an animation, hence the
      // wait.
      EXPECT_TRUE(rig.until([&] { return row->property("swipePosition").toDouble() == 0; })) << "the row closes again";
      EXPECT_FALSE(row->property("swipeComplete").toBool());
    }
  }
  const auto rules = userRules(rig.shell->context().settings().store().get());
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"a.shop.example", "d.shop.example"}));
  EXPECT_EQ(rules.allow, (std::vector<std::string>{"b.shop.example", "c.shop.example"}));
  // Plain keys on a row open nothing.
  auto* row = find<QQuickItem>(window, "destination.a.shop.example");
  ASSERT_TRUE(row);
  row->forceActiveFocus();
  QTest::keyClick(window, Qt::Key_F10);
  // There is no event to wait for when nothing should happen, so the queued work is run first; a
  // menu opened by it would then be seen below.
  rig.queue->drain();
  auto* menu = find<QObject>(row, "rowMenu");  // made on its first use
  EXPECT_FALSE(menu && menu->property("opened").toBool()) << "F10 without Shift";
}

// The list's keys as a fresh build would make them: each kept group, then its rows when open.
QStringList expectedKeys(const GuardianTrafficSectionsState& state) {
  QStringList out;
  for (const auto& group : state.sections()->visible()) {
    const QString name = QString::fromStdString(group.name);
    out << name;
    if (!state.sections()->groupHeader(group).expanded) continue;
    for (const auto& row : group.rows) out << name + QChar(0x1F) + QString::fromStdString(row.flow().host);
  }
  return out;
}

// Both ends are included, as in Qt's row signals. A negative last means the final row; on an empty
// model it stays -1, the loop does not run and the list is empty.
QStringList keysOf(const QAbstractItemModel& model, int first = 0, int last = -1) {
  QStringList out;
  if (last < 0) last = model.rowCount() - 1;
  for (int i = first; i <= last; ++i)
    out << model.data(model.index(i, 0), GuardianTrafficSectionsState::KeyRole).toString();
  return out;
}

TEST(GuardianTrafficList, FiltersAndTogglesChangeTheListInPlace) {
  ListRig rig;
  // Three groups with 3, 3 and 1 hosts, all open because each flow is unusual: 3 headers + 7 rows
  // = 10.
  writeShopFixture(rig, {"red1.alpha.example", "blue1.alpha.example", "red2.alpha.example", "red1.beta.example",
                         "blue1.beta.example", "blue2.beta.example", "red3.gamma.example"});
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->rowCount() == 10; }));
  auto* state = rig.state();
  // Every signal is checked against the model as it reads then; a mirror kept only from the
  // signals must end up equal to the list.
  QAbstractItemModelTester tester(state, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Taken before the slots are connected, so from here on only the signals change it.
  QStringList mirror = keysOf(*state);
  int resets = 0;
  QObject::connect(state, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
    // When rowsInserted arrives the model already holds the new rows, so their keys can be read at
    // once. Inserting at first + i keeps their order.
    const auto added = keysOf(*state, first, last);
    for (int i = 0; i < added.size(); ++i) mirror.insert(first + i, added[i]);
  });
  QObject::connect(state, &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int last) { mirror.remove(first, last - first + 1); });
  QObject::connect(state, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    for (int i = from.row(); i <= to.row(); ++i) mirror[i] = keysOf(*state, i, i)[0];
  });
  QObject::connect(state, &QAbstractItemModel::modelReset, [&] {
    ++resets;
    mirror = keysOf(*state);
  });

  // The row of red1.beta.example stays through the searches and toggles: its item stays too.
  const QByteArray kept = "destination.red1.beta.example";
  auto* keptRow = find<QQuickItem>(rig.window.get(), kept.constData());
  ASSERT_TRUE(keptRow);
  // Alpha has red1 and red2, so collapsing it under "red" takes 7 rows to 5. Clearing the search
  // leaves its header, beta with 3 rows and gamma with 1, 1 + 4 + 2 = 7, and expanding it adds 3.
  // No scores are written, so "known" matches nothing; that removes the kept row, and its item is
  // not compared afterwards.
  const struct {
    const char* step;
    std::function<void()> change;
    int rows;
    bool keepsRow;
  } steps[] = {
      {"search narrows", [&] { state->setQuery("red"); }, 7, true},  // three headers, four rows
      {"search narrows more", [&] { state->setQuery("red1"); }, 4, true},
      {"search widens", [&] { state->setQuery("red"); }, 7, true},
      {"collapse", [&] { state->toggle(0); }, 5, true},
      {"search clears", [&] { state->setQuery(""); }, 7, true},
      {"expand", [&] { state->toggle(0); }, 10, true},
      {"attention only", [&] { state->setKindFilter("attention"); }, 10, true},
      {"known only", [&] { state->setKindFilter("known"); }, 0, false},
      {"all again", [&] { state->setKindFilter("all"); }, 10, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    // The count alone would not do, since several steps end on 7 or 10 rows; the keys must match
    // as well.
    ASSERT_TRUE(rig.until([&] { return state->rowCount() == step.rows && keysOf(*state) == expectedKeys(*state); }))
        << keysOf(*state).join(", ").toStdString();
    EXPECT_EQ(mirror, keysOf(*state));
    // Rendering a frame brings the layout up to date before it is checked for faults.
    rig.window->grabWindow();
    for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
    if (step.keepsRow) {
      // The same pointer means the view kept its delegate and did not build a new one for the row.
      EXPECT_EQ(find<QQuickItem>(rig.window.get(), kept.constData()), keptRow);
    }
  }
  EXPECT_EQ(resets, 0) << "over the same report, rows come and go in place";

  // Keys typed before the filter runs share one run, and the field shows the last at once.
  int filtered = 0, selections = 0;
  const auto counter = state->sections()->changed().connect([&] { ++filtered; });
  QObject::connect(state, &GuardianTrafficSectionsState::filtersChanged, [&] { ++selections; });
  state->setQuery("blue");
  state->setQuery("blue2");
  EXPECT_EQ(state->query(), "blue2");
  EXPECT_EQ(state->traffic()->query(), "") << "not filtered yet";
  ASSERT_TRUE(rig.until([&] { return state->traffic()->query() == "blue2"; }));
  // One change for two queries shows that both were served by a single filter run.
  EXPECT_EQ(filtered, 1);
  EXPECT_EQ(selections, 0) << "a search leaves what follows the selections alone";
  // Only beta has a blue2, so one header and one row remain.
  EXPECT_EQ(keysOf(*state), (QStringList{"beta.example", QString("beta.example") + QChar(0x1F) + "blue2.beta.example"}));
  EXPECT_EQ(mirror, keysOf(*state));
}

TEST(GuardianTrafficList, SelectionFadesUnlessMotionIsReduced) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduced motion" : "motion");
    ListRig rig;
    writeShopFixture(rig, {"a.shop.example", "b.shop.example"});
    // Set before the window is shown, so the list has the preference from its first frame.
    rig.shell->context().appearance().setReduceMotion(reduce);
    rig.show();
    ASSERT_TRUE(rig.until([&] { return rig.state() && !rig.state()->empty(); }));
    auto* list = find<QQuickItem>(rig.window.get(), "guardianTrafficList");
    auto* motion = find<QObject>(list, "selectionMotion");
    auto* rows = find<QQuickItem>(list, "destinations");
    ASSERT_TRUE(motion && rows);
    EXPECT_FALSE(motion->property("running").toBool()) << "nothing moves before a selection";
    QJSEngine* engine = qmlEngine(list);
    ASSERT_TRUE(engine);
    // animatedSelect is a function of the QML item that takes the selection as a callback, so it
    // is called through the list's own engine. Flows default to US, so this selection matches both
    // rows.
    QJSValue select = engine->evaluate("(function (list, state) { list.animatedSelect(() => state.selectCountry('US')) })");
    ASSERT_TRUE(select.isCallable());
    const QJSValue result = select.call({engine->newQObject(list), engine->newQObject(rig.state())});
    ASSERT_FALSE(result.isError()) << result.toString().toStdString();
    // Read straight after the call with no event loop in between: the fade must already be
    // running, or with reduced motion must not have started.
    EXPECT_EQ(motion->property("running").toBool(), !reduce);
    ASSERT_TRUE(rig.until([&] { return !rig.state()->chipText().isEmpty(); })) << "the selection ran";
    if (reduce) {
      EXPECT_EQ(rows->opacity(), 1.0);
    } else {
      ASSERT_TRUE(rig.until([&] { return !motion->property("running").toBool(); })) << "the fade ends";
      // The fade must end with the rows fully opaque, the same state that reduced motion shows at
      // once.
      EXPECT_EQ(rows->opacity(), 1.0);
    }
  }
}

TEST(GuardianTrafficList, TheEmptyStateWithoutDestinations) {
  ListRig rig;
  rig.writeFlows(kit::GuardianFlows{0, {}});
  rig.show();
  // The list is also empty before any report arrives, so the test waits for the request and then
  // drains the queue. Otherwise the checks below could pass too early.
  ASSERT_TRUE(rig.until([&] { return rig.vpn->messageCount("guardian-flows") == 1; }));
  rig.queue->drain();
  ASSERT_TRUE(rig.state());
  EXPECT_TRUE(rig.state()->empty());
  auto* empty = find<QQuickItem>(rig.window.get(), "emptyState");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible());
  rig.screenshots("traffic-list-empty");
}

}  // namespace
}  // namespace sarn::app
