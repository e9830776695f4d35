// The eSIM page's root, "My eSIMs" with its access-code dialogs, the phone-number page and a
// linked destination for real: offscreen windows in the shell's engine over the local eSIM
// service. Screenshots of each state in light and dark, classic and rings.
#include "ui_harness.hpp"

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/web/web_link_router.hpp>

#include <esim_service/esim_service.hpp>

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <functional>
#include <tuple>

#include "esim_ui_support.hpp"

// Named, not anonymous: this file shares a unity batch with the other eSIM ui tests.
namespace sarn::app::esim_mine_test {

using scoring::Reply;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;
using json = nlohmann::json;
using namespace std::chrono_literals;

using esim_ui::eventCount;
using esim_ui::textOf;
using esim_ui::shown;

// Runs the eSIM pages against a local service and checks what the windows show against what the
// service was asked. The JSON builders make eSIM lists whose status, usage and expiry decide how a
// row is drawn, while MineRig owns the service and the shell. stateOf reaches the QObject behind a
// page, and dialog finds the sheets that open as windows of their own. Replies are scripted by
// path and must be in place before the action that requests them; a held one keeps a page in its
// waiting state until the rig stops the service. Counts of recorded requests and events show when
// a page fetched again and when it did not.
json sim(const std::string& iccid, const std::string& status, const std::string& usageStatus, const std::string& expiry,
         const std::string& name) {
  return {{"iccid", iccid}, {"status", status}, {"level", "data"}, {"destination", name}, {"flag", ""},
          {"line", "5 GB \u00B7 30 days"},
          {"usage", {{"remaining", 10}, {"total", 100}, {"status", usageStatus}, {"expired_at", expiry}}}};
}

// Four eSIMs over three phases: 8901 is past, 8902 and 8904 are active, 8903 is ready to install.
// The expired one comes first, so the order of the page's sections cannot simply be the reply's.
// The years 2020 and 2099 keep the phases apart whatever day the test runs, and the last name
// holds tags that must show as text.
json threePhases() {
  return {{"esims", json::array({sim("8901", "expired", "EXPIRED", "2020-01-01T00:00:00Z", "Japan"),
                                 sim("8902", "active", "ACTIVE", "2099-01-01T00:00:00Z", "France"),
                                 sim("8903", "new", "NOT_ACTIVE", "2099-01-01T00:00:00Z", "Brazil"),
                                 sim("8904", "active", "ACTIVE", "2099-01-01T00:00:00Z", "<b>x</b>")})}};
}

// Takes a copy and marks it as stalled: the service records the request but sends no answer while
// it runs, which freezes the page in its loading state for as long as a test needs.
Reply held(Reply r) {
  r.stall = true;
  return r;
}

// Looks by object name among the visible top-level windows. Since a hidden window does not count,
// a null result means not open yet or closed again, and the tests wait on it for both.
QQuickWindow* dialog(const char* objectName) {
  for (auto* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == objectName && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

struct MineRig {
  explicit MineRig(const char* style = "classic") : style(style) {
    // Clears what an earlier test saved on disk, so a page cannot start with old lists. The
    // identifier must be the one given to the shell below, or another directory would be cleared.
    // This has to happen before the shell is built.
    if (const auto dir = esim::ESimStore::cacheDirectory(kit::BrandRuntime::processEnvironment, "com.sarnvpn.esimtest"))
      std::filesystem::remove_all(*dir);
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandStyle", style}, {"CFBundleIdentifier", "com.sarnvpn.esimtest"}},
                                           [this](AppContext::Parts& parts) {
                                             parts.esimBase = service.base();
                                             // A recording clipboard keeps the tests away from the
                                             // desktop's own.
                                             parts.clipboard = std::make_unique<testing::RecordingClipboard>();
                                           });
  }
  // Held requests end before the app goes.
  ~MineRig() { service.stop(); }
  // The body is a QML fragment placed inside a shell window of 520 by 860, so a page given here
  // should fill its parent.
  std::unique_ptr<QQuickWindow> show(const std::string& body) {
    const std::string qml = "import QtQuick\nimport SarnVPN.Shell\nimport SarnVPN.ESim\nShellWindow {\n width: 520; height: 860\n" +
                            body + "\n}\n";
    return shell->showQml(qml.c_str());
  }
  void appearance(bool dark) {
    shell->writeSetting("theme", dark ? "dark" : "light");
    ASSERT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
  }
  void screenshots(QQuickWindow* w, const std::string& name) {
    for (bool dark : {false, true}) {
      appearance(dark);
      QCoreApplication::processEvents();
      // The style is part of the file name, so the classic and rings runs of one test do not
      // overwrite each other's pictures.
      saveScreenshot(w, "esim", "mine-" + name + "-" + style + (dark ? "-dark" : "-light"));
    }
    appearance(false);
  }
  // Compares whole paths, so counting /v1/esims leaves out /v1/esims/8911/topups. Each match adds
  // 1, as a bool turned into a number.
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == path;
    return n;
  }

  std::string style;
  // Declared before the shell because the shell takes its address while it is being built.
  esimservice::ESimService service;
  std::unique_ptr<ShellFixture> shell;
};

// The page must already exist, so tests wait for it to show before they ask for its state.
QObject* stateOf(QQuickWindow* w, const char* page, const char* property) {
  return find<QQuickItem>(w, page)->property(property).value<QObject*>();
}

TEST(ESimTabRoot, SegmentsNumberPageAndLinkedDestinations) {
  for (const char* style : {"classic", "rings"}) {
    // A fresh rig for each style, so scripted replies and request counts start again from nothing.
    MineRig rig(style);
    rig.service.script("/v1/esims", Reply::json(threePhases()));
    auto w = rig.show(R"(ESimTabRoot { objectName: "root"; anchors.fill: parent })");
    ASSERT_TRUE(w);
    auto* tab = stateOf(w.get(), "root", "tab");
    EXPECT_EQ(tab->property("segment").toString(), "shop");
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimMarket"); }));
    // The whole catalogue has to be there first: the linked destination further down is expected
    // to come from it without a request of its own.
    ASSERT_TRUE(waitFor([&] { return !rig.shell->context().esimStore().catalogLoading(); }, 10s));
    rig.screenshots(w.get(), "root-shop");

    tab->setProperty("segment", "mine");
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimMine"); }));
    ASSERT_TRUE(waitFor([&] { return stateOf(w.get(), "esimMine", "mine")->property("block").toString() == "list"; }, 10s));
    rig.screenshots(w.get(), "root-mine");

    // The app's navigation asks for the number page; back clears the flag.
    auto& nav = rig.shell->context().navigation();
    // Stands in for a request from elsewhere in the app: the page is pushed because the flag
    // changed, not because something was clicked here.
    nav.setEsimOpenNumber(true);
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimNumber"); }));
    ASSERT_TRUE(waitFor([&] { return stateOf(w.get(), "esimNumber", "number")->property("loaded").toBool(); }, 10s));
    rig.screenshots(w.get(), "number-pushed");
    // The button is looked up inside the number page, since other pages have a back button of the
    // same name.
    ASSERT_TRUE(click(find<QQuickItem>(find<QQuickItem>(w.get(), "esimNumber"), "pageBack")));
    ASSERT_TRUE(waitFor([&] { return !nav.esimOpenNumber(); }));
    // The page has to be gone, not just hidden, so the next push builds a new one.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "esimNumber") == nullptr; }));

    // A link while "My eSIMs" shows: the shop, the destination pushed, the router cleared.
    auto& router = *rig.shell->context().webLinks();
    // A catalogue id in another case: the catalogue's entry, no request.
    router.setEsimDestination("de");
    // Checked without a wait: the segment must have changed by the time the router's setter
    // returns.
    EXPECT_EQ(tab->property("segment").toString(), "shop");
    ASSERT_TRUE(waitFor([&] { return !router.esimDestination(); }));
    // The link said "de" and the page holds "DE", the catalogue's own spelling.
    ASSERT_TRUE(waitFor([&] { return stateOf(w.get(), "esimLinked", "linked")->property("destId").toString() == "DE"; }, 10s));
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimDestination"); }, 10s));
    EXPECT_EQ(rig.requests("/v1/destinations/de"), 0u);
    rig.screenshots(w.get(), "linked-shown");
    ASSERT_TRUE(click(find<QQuickItem>(find<QQuickItem>(w.get(), "esimLinked"), "pageBack")));
    ASSERT_TRUE(waitFor([&] { return tab->property("linkedDestination").toString().isEmpty(); }));

    // A refused id: the unavailable text, and no request names it (pages opened before may still
    // be loading meanwhile).
    const auto before = rig.service.requests().size();
    router.setEsimDestination("../v1/orders");
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "linkedFailed"); }));
    const auto after = rig.service.requests();
    // Looks at the full target, so the refused id would be noticed wherever it appeared in a
    // request.
    for (std::size_t i = before; i < after.size(); ++i) {
      EXPECT_EQ(after[i].target.find("orders"), std::string::npos) << after[i].target;
    }
    rig.screenshots(w.get(), "linked-unavailable");
    ASSERT_TRUE(click(find<QQuickItem>(find<QQuickItem>(w.get(), "esimLinked"), "pageBack")));

    // Waiting on the service.
    rig.service.script("/v1/destinations/QQ", held(Reply::json({{"detail", "slow"}}, 404)));
    // No catalogue entry matches this one, so the service is asked, with the id in upper case. Its
    // reply is held, which keeps the waiting text on screen until the rig ends.
    router.setEsimDestination("qq");
    ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/destinations/QQ") == 1; }, 10s));
    EXPECT_TRUE(shown(w.get(), "linkedWaiting"));
    rig.screenshots(w.get(), "linked-waiting");
  }
}

// An expiry this many seconds from now, as the service writes it.
std::string expiryIn(qint64 seconds) {
  // UTC times in ISO form end in Z, the same shape as the fixed dates used above.
  return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

// One eSIM of each kind the page draws differently.
json detailSims() {
  // Fills in the fields that the kinds share and derives the order and activation code from the
  // iccid. The extra object is merged last, so it can replace a default such as level or line.
  const auto one = [](const std::string& iccid, const std::string& dest, const std::string& name, const std::string& status, json use,
                      json extra = json::object()) {
    json e{{"iccid", iccid}, {"order_id", "ord-" + iccid}, {"destination_id", dest}, {"destination", name}, {"status", status},
           {"level", "data"}, {"line", "5 GB \u00B7 30 days"}, {"lpa", "LPA:1$smdp.example$" + iccid}, {"smdp", "smdp.example"},
           {"matching_id", iccid}, {"usage", std::move(use)}};
    e.update(extra);
    return e;
  };
  // 5 * 86400 - 3600 is 428400 s, or 4 days and 23 hours, which the page shows as "5 days left"
  // because a started day counts in full. The 23 hours to spare keep the label the same however
  // long the test takes.
  const std::string inFiveDays = expiryIn(5 * 86400 - 3600);
  return {{"esims", json::array({
      one("8911", "DE", "Germany", "active",
          {{"remaining", 2560}, {"total", 5120}, {"status", "ACTIVE"}, {"expired_at", inFiveDays}, {"remaining_voice", 42},
           {"total_voice", 100}, {"remaining_text", 7}, {"total_text", 50}},
          {{"level", "voice"}, {"msisdn", "+1 555 0100"}, {"rechargeable", true}, {"line", "5 GB + 100 min + 50 SMS \u00B7 30 days"}}),
      one("8912", "BR", "Brazil", "new", {{"remaining", 5120}, {"total", 5120}, {"status", "NOT_ACTIVE"}, {"expired_at", inFiveDays}}),
      one("8913", "JP", "Japan", "expired", {{"remaining", 0}, {"total", 5120}, {"status", "EXPIRED"}, {"expired_at", "2020-01-01T00:00:00Z"}}),
      one("8914", "IT", "Italy", "active", {{"is_unlimited", true}, {"status", "ACTIVE"}, {"expired_at", inFiveDays}}, {{"line", "Unlimited \u00B7 7 days"}}),
      one("8915", "ES", "Spain", "depleted", {{"remaining", 0}, {"total", 1024}, {"status", "FINISHED"}, {"expired_at", inFiveDays}},
          {{"rechargeable", false}, {"line", "1 GB \u00B7 7 days"}})})}};
}

TEST(ESimDetailPage, EachPhaseTopUpsAndItsSheets) {
  MineRig rig;
  rig.service.script("/v1/esims", Reply::json(detailSims()));
  // The service's own answer for an eSIM it does not list: two US plans; this one is German (two pages).
  for (int page = 0; page < 2; ++page)
    rig.service.script("/v1/esims/8911/topups",
                       Reply::json({{"topups", esimservice::fixtureDestinations()["countries"][1]["plans"]}}));
  auto& store = rig.shell->context().esimStore();
  store.loadSims();
  // The detail page finds its eSIM in the store by iccid, so all five must be loaded before the
  // first one is shown.
  ASSERT_TRUE(waitFor([&] { return store.sims().size() == 5; }, 10s));
  const auto show = [&](const std::string& iccid) {
    return rig.show("ESimDetailView { anchors.fill: parent; iccid: \"" + iccid + "\" }");
  };
  const auto topupsAsked = [&](const std::string& iccid) { return rig.requests("/v1/esims/" + iccid + "/topups"); };

  // One row per kind of eSIM, in the order of detailSims, with what the page must show for it.
  const struct {
    const char* name;
    std::string iccid;
    QString pill;
    QString install;
    QString validity;  // empty: no label
    bool unlimited;
    bool rows;  // top-up rows, else the line that it cannot be reloaded
  } cases[] = {
      {"active", "8911", "Active", "Install again", "5 days left", false, true},
      {"upcoming", "8912", "Not installed", "Install eSIM", "", false, true},
      {"past", "8913", "Expired", "Install again", "Expired", false, true},
      {"unlimited", "8914", "Active", "Install again", "5 days left", true, true},
      {"not-reloadable", "8915", "Used up", "Install again", "5 days left", false, false},
  };
  for (const auto& c : cases) {
    auto w = show(c.iccid);
    ASSERT_TRUE(w) << c.name;
    auto* page = find<QQuickItem>(w.get(), "esimDetail");
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "topupSection"); }, 10s)) << c.name;
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "detailStatus")), c.pill) << c.name;
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "installButton")), c.install) << c.name;
    // A hidden label is read as an empty string, so the table needs no extra column for it.
    EXPECT_EQ(shown(w.get(), "validityLabel") ? textOf(find<QQuickItem>(w.get(), "validityLabel")) : QString(), c.validity) << c.name;
    EXPECT_EQ(shown(w.get(), "unlimitedData"), c.unlimited) << c.name;
    // An unlimited plan has no total to measure against, so it shows its own text in place of the
    // bar.
    EXPECT_EQ(shown(w.get(), "usageBar"), !c.unlimited) << c.name;
    EXPECT_EQ(shown(w.get(), "topupRow"), c.rows) << c.name;
    // The rows and the line that the eSIM cannot be reloaded exclude each other, so both are
    // checked against the same column.
    EXPECT_EQ(shown(w.get(), "cannotReload"), !c.rows) << c.name;
    EXPECT_EQ(page->property("title").toString(), stateOf(w.get(), "esimDetail", "detail")->property("title").toString());
    rig.screenshots(w.get(), std::string("detail-") + c.name);
  }
  // One prompt per page that had plans: five pages, the service's two plans each.
  ASSERT_TRUE(waitFor([&] { return eventCount(rig.service.requests(), "topup_prompt_shown") == 5; }, 10s));

  // The active eSIM: its number, minutes and texts; the install guide in its number form.
  auto w = show("8911");
  ASSERT_TRUE(w);
  // This is the second time that this eSIM's page opens, so it uses the second scripted list of
  // plans.
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "topupRow"); }, 10s));
  EXPECT_TRUE(shown(w.get(), "numberRow"));
  // The service counts in megabytes with 1024 to the gigabyte: 2560 is 2.5 GB and 5120 is 5 GB.
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "usageRemaining")), "2.5 GB");
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "usageOfTotal")), "left of 5 GB");
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "installButton")));
  QQuickWindow* install = nullptr;
  // The guide opens as a separate window. The condition stores its pointer as soon as it is found,
  // and the checks below look inside that window instead of the page.
  ASSERT_TRUE(waitFor([&] { return (install = dialog("installWindow")) != nullptr; }));
  EXPECT_EQ(install->title(), "Install eSIM");
  EXPECT_GE(install->minimumWidth(), 520);
  EXPECT_GE(install->minimumHeight(), 640);
  EXPECT_TRUE(shown(install, "numberRow"));
  rig.screenshots(install, "detail-install");
  // "Done" sits below the fold of the smallest sheet: pressed without scrolling there.
  ASSERT_TRUE(QMetaObject::invokeMethod(find<QQuickItem>(install, "installDone"), "clicked"));
  ASSERT_TRUE(waitFor([&] { return dialog("installWindow") == nullptr; }));

  // A top-up: its event, then the checkout for this eSIM; closing it fetches nothing again.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "topupRow")));
  // The event is sent when the row is chosen, before anything is paid.
  ASSERT_TRUE(waitFor([&] { return eventCount(rig.service.requests(), "topup_accepted") == 1; }, 10s));
  QQuickWindow* checkout = nullptr;
  ASSERT_TRUE(waitFor([&] { return (checkout = dialog("checkoutWindow")) != nullptr; }));
  EXPECT_EQ(checkout->title(), "Top up");
  EXPECT_TRUE(checkout->property("checkout").value<QObject*>()->property("ready").toBool());
  rig.screenshots(checkout, "detail-topup-checkout");
  // The order it makes adds the chosen plan to this eSIM.
  auto* sheet = checkout->property("checkout").value<QObject*>();
  // Paying in crypto places the order without card keys or a store, which is enough to read what
  // the order asks for.
  ASSERT_TRUE(click(find<QQuickItem>(checkout, "rail_crypto")));
  ASSERT_TRUE(waitFor([&] { return sheet->property("rail").toString() == "crypto"; }));
  ASSERT_TRUE(click(find<QQuickItem>(checkout, "payButton")));
  ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/orders") == 1; }, 10s));
  for (const auto& r : rig.service.requests())
    if (r.path == "/v1/orders") {
      // The order has to name both the eSIM to extend and the plan. The plan is a German one from
      // the scripted list, not one of the US plans that the service would offer by itself.
      const auto body = json::parse(r.body, nullptr, false);
      EXPECT_EQ(body.value("iccid", ""), "8911");
      EXPECT_EQ(body.value("plan_slug", ""), "de-3gb-15d");
    }
  // The sheet refuses to close while a payment request runs, so the close below has to wait until
  // it is idle.
  ASSERT_TRUE(waitFor([&] { return !sheet->property("busy").toBool(); }, 10s));
  checkout->close();
  ASSERT_TRUE(waitFor([&] { return dialog("checkoutWindow") == nullptr; }));
  // The page must notice that its sheet has closed; the flag it keeps for this is what lets the
  // sheet open again.
  ASSERT_TRUE(waitFor([&] { return !stateOf(w.get(), "esimDetail", "detail")->property("checkoutOpen").toBool(); }));
  EXPECT_EQ(topupsAsked("8911"), 2u);  // the two pages shown, not the sheet's closing
  // Five from the loop above and one from opening the first eSIM again.
  EXPECT_EQ(eventCount(rig.service.requests(), "topup_prompt_shown"), 6u);

  // No plans offered: the line under "Add data", no footer, no prompt.
  rig.service.script("/v1/esims/8912/topups", Reply::json({{"topups", json::array()}}));
  w = show("8912");
  ASSERT_TRUE(w);
  // An empty list of plans ends in the same line as an eSIM that cannot be reloaded.
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "cannotReload"); }, 10s));
  // A failed fetch: no section at all.
  rig.service.script("/v1/esims/8913/topups", Reply::json({{"detail", "down"}}, 500));
  w = show("8913");
  ASSERT_TRUE(w);
  // The first request came from the loop above; the second is the one that fails.
  ASSERT_TRUE(waitFor([&] { return topupsAsked("8913") == 2; }, 10s));
  ASSERT_TRUE(waitFor([&] { return stateOf(w.get(), "esimDetail", "detail")->property("showsTopups").toBool() == false; }));
  // Lets the window catch up with the changed state before the section's absence is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown(w.get(), "topupSection"));
  // Still 6, so neither the empty list nor the failed fetch was counted as a prompt.
  EXPECT_EQ(eventCount(rig.service.requests(), "topup_prompt_shown"), 6u);
}

// The market's phone-number promotion, inside the page's root, asks the root for the number page
// rather than pushing anything of its own; back leaves the shop as it was.
TEST(ESimTabRoot, TheMarketsNumberPromotionOpensTheNumberPage) {
  for (const char* style : {"classic", "rings"}) {
    MineRig rig(style);
    auto w = rig.show(R"(ESimTabRoot { objectName: "root"; anchors.fill: parent })");
    ASSERT_TRUE(w);
    auto& nav = rig.shell->context().navigation();
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimMarket"); }));
    auto* list = find<QQuickItem>(w.get(), "marketList");
    ASSERT_TRUE(list);
    auto* rows = list->property("model").value<QAbstractItemModel*>();
    // C++ reads model data by role number, so the number is looked up from the name that QML uses.
    const int kind = rows->roleNames().key("kind");
    int promo = -1;
    // The whole search is repeated on each try, because the rows arrive with the catalogue and the
    // promotion's place is not known beforehand. The index stays -1 until it is found.
    ASSERT_TRUE(waitFor([&] {
      for (int i = 0; i < rows->rowCount(); ++i)
        if (rows->index(i, 0).data(kind).toString() == "promo") promo = i;
      return promo >= 0;
    }, 10s));
    // A ListView builds rows only near its visible part, so the promotion has no item to click
    // until the list is moved to it.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, promo), Q_ARG(int, 2 /* ListView.End */));
    // The row's index is part of its object name: at index 7 it would be promo_7.
    const std::string name = "promo_" + std::to_string(promo);
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), name.c_str()); }));
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "promoTitle")), "A real US number");
    // The flag must still be clear here, or the wait after the click would prove nothing.
    EXPECT_FALSE(nav.esimOpenNumber());

    ASSERT_TRUE(click(find<QQuickItem>(w.get(), name.c_str())));
    ASSERT_TRUE(waitFor([&] { return nav.esimOpenNumber(); }));
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimNumber"); }));
    ASSERT_TRUE(waitFor([&] { return stateOf(w.get(), "esimNumber", "number")->property("loaded").toBool(); }, 10s));
    // The market can push pages of its own, and their title must not appear: the number page
    // belongs to the root.
    EXPECT_FALSE(shown(w.get(), "pushedTitle")) << "the market pushed its own page";
    rig.screenshots(w.get(), "promo-number");

    ASSERT_TRUE(click(find<QQuickItem>(find<QQuickItem>(w.get(), "esimNumber"), "pageBack")));
    ASSERT_TRUE(waitFor([&] { return !nav.esimOpenNumber(); }));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "esimNumber") == nullptr; }));
    // Going back must leave the root on the shop segment, with the market in view and nothing
    // pushed over it.
    EXPECT_EQ(stateOf(w.get(), "root", "tab")->property("segment").toString(), "shop");
    EXPECT_TRUE(shown(w.get(), "esimMarket"));
    EXPECT_FALSE(shown(w.get(), "pushedTitle"));
  }
}

TEST(ESimMinePage, LoadingSectionsEmptyAndError) {
  {
    // Kept in its own scope, so this rig and its held request are gone before the next one clears
    // the same cache directory.
    MineRig rig;
    rig.service.script("/v1/esims", held(Reply::json(threePhases())));
    auto w = rig.show(R"(ESimMineView { anchors.fill: parent })");
    ASSERT_TRUE(w);
    // Waiting for the request first makes sure that the page is waiting for an answer and not
    // still about to ask.
    ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/esims") == 1; }, 10s));
    EXPECT_TRUE(shown(w.get(), "mineLoading"));
    rig.screenshots(w.get(), "loading");
  }
  MineRig rig;
  rig.service.script("/v1/esims", Reply::json(threePhases()));
  auto w = rig.show(R"(ESimMineView { anchors.fill: parent })");
  ASSERT_TRUE(w);
  auto* mine = stateOf(w.get(), "esimMine", "mine");
  ASSERT_TRUE(waitFor([&] { return mine->property("block").toString() == "list"; }, 10s))
      << mine->property("block").toString().toStdString() << " " << mine->property("emptyText").toString().toStdString();
  QStringList titles;
  for (const auto& s : mine->property("sections").toList()) titles << s.toMap()["title"].toString();
  // The three titles come in the page's own order, although the reply lists the expired eSIM
  // first.
  EXPECT_EQ(titles, (QStringList{"Active", "Ready to install", "Past"}));
  EXPECT_FALSE(shown(w.get(), "mineLoading"));
  rig.screenshots(w.get(), "sections");

  // Each row opens that eSIM's own page, titled with its name; back returns to the list and loads again.
  std::size_t loads = 1;
  // The second pass needs the Brazil row, so the reload after the first return has to deliver the
  // same list again.
  for (int reloads = 0; reloads < 2; ++reloads) rig.service.script("/v1/esims", Reply::json(threePhases()));  // one per return
  struct Row {
    const char* iccid;
    const char* title;
    const char* pill;
  };
  for (const Row& c : {Row{"8901", "Japan", "Expired"}, Row{"8903", "Brazil", "Not installed"}}) {
    const char* iccid = c.iccid;  // names, not bindings: clang 14 cannot capture a binding
    const char* title = c.title;
    const char* pill = c.pill;
    // A reload rebuilds the list, so the row is looked up only once loading has ended; otherwise
    // it could be replaced before the click.
    ASSERT_TRUE(waitFor([&] { return !rig.shell->context().esimStore().simsLoading(); }, 10s));
    QQuickItem* row = nullptr;
    // All rows share one object name, so the right one is told by the iccid in its data. The
    // lambda calls itself to walk the item tree, which is why it is a std::function and not plain
    // auto.
    std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
      if (item->objectName() == "simRow" && item->property("modelData").toMap()["iccid"].toString() == iccid) row = item;
      for (auto* child : item->childItems()) look(child);
    };
    look(w->contentItem());
    ASSERT_TRUE(row) << iccid;
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "esimDetail"); }));
    auto* stack = stateOf(w.get(), "esimMine", "stack");
    // A StackView is busy while its transition runs, and clicks during it could miss their target.
    ASSERT_TRUE(waitFor([&] { return !stack->property("busy").toBool(); }));  // the push has settled
    auto* detail = stateOf(w.get(), "esimDetail", "detail");
    EXPECT_EQ(detail->property("iccid").toString(), iccid);
    EXPECT_TRUE(detail->property("ready").toBool());
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "detailStatus")), pill);
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "pageTitle")), title);
    // Opening the page asks for this eSIM's top-ups once.
    ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/esims/" + std::string(iccid) + "/topups") == 1; }, 10s));
    if (std::string(iccid) == "8901") rig.screenshots(w.get(), "detail-pushed");
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "pageBack")));
    ++loads;
    // The first load plus one per return: the count is 2 after Japan and 3 after Brazil.
    ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/esims") == loads; }, 10s));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "esimDetail") == nullptr; }));
  }

  // Any load still running has to end first, so that the empty list scripted next is the answer to
  // the F5 request.
  ASSERT_TRUE(waitFor([&] { return !rig.shell->context().esimStore().simsLoading(); }, 10s));
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array()}}));
  QTest::keyClick(w.get(), Qt::Key_F5);
  ASSERT_TRUE(waitFor([&] { return mine->property("block").toString() == "empty"; }, 10s));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "emptyText")), "eSIMs you buy on this computer show up here, ready to install.");
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "restoreButton")), "Restore eSIMs on this computer");
  rig.screenshots(w.get(), "empty");

  // A second rig with a service that refuses the list. The page has no eSIMs to fall back on, so
  // it shows the service's own message where the empty text would be.
  MineRig failing;
  failing.service.script("/v1/esims", Reply::json({{"error", "The eSIM list is resting."}}, 400));
  auto f = failing.show(R"(ESimMineView { anchors.fill: parent })");
  ASSERT_TRUE(f);
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(f.get(), "emptyText")) == "The eSIM list is resting."; }, 10s));
  failing.screenshots(f.get(), "empty-error");
}

TEST(ESimMinePage, RestoreAndAccessCodeDialogs) {
  MineRig rig;
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array()}}));
  auto w = rig.show(R"(ESimMineView { anchors.fill: parent })");
  ASSERT_TRUE(w);
  auto* mine = stateOf(w.get(), "esimMine", "mine");
  ASSERT_TRUE(waitFor([&] { return mine->property("block").toString() == "empty"; }, 10s));

  // This device's code, asked for on each opening.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "codeButton")));
  QQuickWindow* code = nullptr;
  ASSERT_TRUE(waitFor([&] { return (code = dialog("accessCodeWindow")) != nullptr; }));
  // The window opens before the code has arrived, so the row needs a wait of its own.
  ASSERT_TRUE(waitFor([&] { return shown(code, "codeRow"); }, 10s));
  // Kept for later: the held claim further down is made with this code.
  const QString myCode = code->property("access").value<QObject*>()->property("code").toString();
  EXPECT_FALSE(myCode.isEmpty());
  rig.screenshots(code, "access-code");
  ASSERT_TRUE(click(find<QQuickItem>(code, "doneButton")));
  ASSERT_TRUE(waitFor([&] { return dialog("accessCodeWindow") == nullptr; }));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "codeButton")));
  // A second request shows that the code is fetched again and not remembered from the first
  // opening.
  ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/account/code") == 2; }, 10s));
  ASSERT_TRUE(waitFor([&] { return (code = dialog("accessCodeWindow")) != nullptr; }));
  // Closed through the window this time, where the first opening ended with its Done button, so
  // both ways out are covered.
  code->close();
  ASSERT_TRUE(waitFor([&] { return dialog("accessCodeWindow") == nullptr; }));

  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "restoreButton")));
  QQuickWindow* restore = nullptr;
  ASSERT_TRUE(waitFor([&] { return (restore = dialog("restoreWindow")) != nullptr; }));
  auto* st = restore->property("restore").value<QObject*>();
  // The page and the dialog both have a button with this name, so the window given to find decides
  // which one is meant. With no code typed it is disabled.
  EXPECT_FALSE(find<QQuickItem>(restore, "restoreButton")->isEnabled());
  rig.screenshots(restore, "restore-idle");

  // Typed codes; Return does nothing.
  auto* field = find<QQuickItem>(restore, "codeField");
  field->forceActiveFocus();
  for (char c : std::string("wrong-code")) QTest::keyClick(restore, c);
  EXPECT_EQ(st->property("code").toString(), "wrong-code");
  QTest::keyClick(restore, Qt::Key_Return);
  // Lets anything that Return might have started run before the claims are counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.requests("/v1/account/claim"), 0u);
  ASSERT_TRUE(click(find<QQuickItem>(restore, "restoreButton")));
  // The service itself turns this code down. The failure is told by a message while done stays
  // false.
  ASSERT_TRUE(waitFor([&] { return !st->property("message").toString().isEmpty(); }, 10s));
  EXPECT_FALSE(st->property("done").toBool());
  rig.screenshots(restore, "restore-failed");

  // A held claim: busy, Cancel still there.
  rig.service.script("/v1/account/claim", held(Reply::json({{"ok", true}, {"moved", 1}})));
  st->setProperty("code", myCode);
  ASSERT_TRUE(click(find<QQuickItem>(restore, "restoreButton")));
  // The turned-down claim was the first request, so the held one is the second. Both conditions
  // are needed: the dialog is busy and the service has received the claim.
  ASSERT_TRUE(waitFor([&] { return st->property("busy").toBool() && rig.requests("/v1/account/claim") == 2; }, 10s));
  EXPECT_TRUE(shown(restore, "busySpinner"));
  EXPECT_TRUE(shown(restore, "cancelButton"));
  rig.screenshots(restore, "restore-busy");
  // Cancel closes the dialog although its claim is still unanswered.
  ASSERT_TRUE(click(find<QQuickItem>(restore, "cancelButton")));
  ASSERT_TRUE(waitFor([&] { return dialog("restoreWindow") == nullptr; }));

  // A fresh dialog, an empty field; the claim moves none of this device's own eSIMs, which counts.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "restoreButton")));
  ASSERT_TRUE(waitFor([&] { return (restore = dialog("restoreWindow")) != nullptr; }));
  // The new window has a state object of its own, so the old pointer is replaced and not used
  // again.
  st = restore->property("restore").value<QObject*>();
  EXPECT_EQ(st->property("code").toString(), "");
  rig.service.script("/v1/account/claim", Reply::json({{"ok", true}, {"moved", 3}}));
  // The blanks around the code are part of the test; the claim is sent and succeeds all the same.
  st->setProperty("code", " ab12-cd34 ");
  ASSERT_TRUE(click(find<QQuickItem>(restore, "restoreButton")));
  ASSERT_TRUE(waitFor([&] { return st->property("done").toBool() && !st->property("busy").toBool(); }, 10s));
  EXPECT_EQ(textOf(find<QQuickItem>(restore, "restoreMessage")), "3 eSIMs moved to this computer.");
  // After a success there is nothing left to cancel, so the same button now reads Done.
  EXPECT_EQ(textOf(find<QQuickItem>(restore, "cancelButton")), "Done");
  EXPECT_FALSE(find<QQuickItem>(restore, "restoreButton")->isEnabled());
  rig.screenshots(restore, "restore-done");
}

TEST(ESimNumberPage, LoadingFailedThenLoaded) {
  for (const char* style : {"classic", "rings"}) {
    {
      MineRig rig(style);
      // The number page draws its plans from the US destination, so holding that reply keeps its
      // loading state on screen.
      rig.service.script("/v1/destinations/US", held(Reply::json({{"detail", "slow"}}, 500)));
      auto w = rig.show(R"(ESimNumberView { anchors.fill: parent })");
      ASSERT_TRUE(w);
      ASSERT_TRUE(waitFor([&] { return rig.requests("/v1/destinations/US") == 1; }, 10s));
      EXPECT_TRUE(shown(w.get(), "numberLoading"));
      rig.screenshots(w.get(), "number-loading");
    }
    MineRig rig(style);
    // One failure is scripted, so the retry below gets the service's normal answer.
    rig.service.script("/v1/destinations/US", Reply::json({{"error", "The US is resting."}}, 400));
    auto w = rig.show(R"(ESimNumberView { anchors.fill: parent })");
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "numberError"); }, 10s));
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "numberErrorText")), "The US is resting.");
    rig.screenshots(w.get(), "number-failed");
    // Trying again must load the plans and also take the error away.
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "tryAgain")));
    ASSERT_TRUE(waitFor([&] { return shown(w.get(), "numberPlans"); }, 10s));
    EXPECT_FALSE(shown(w.get(), "numberError"));
    // The amount comes from the service's own plans, so only the start of the text is compared.
    EXPECT_TRUE(textOf(find<QQuickItem>(w.get(), "fromText")).startsWith("From "));
    rig.screenshots(w.get(), "number-loaded");
  }
}

}  // namespace sarn::app::esim_mine_test
