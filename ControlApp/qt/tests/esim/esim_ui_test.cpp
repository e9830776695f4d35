// The eSIM market page for real: offscreen windows in the shell's engine over the local eSIM
// service, the store's catalogue file in the harness's cache folder, a recording clipboard.
// Screenshots of every state in light and dark, classic and rings, and a gallery of the shared views.
#include "ui_harness.hpp"

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <esim_service/esim_service.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "esim/esim_image_provider.hpp"
#include "esim_qr_decode.hpp"

#include <platform/testing/temp_dir.hpp>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStyleHints>
#include <QTest>

#include "esim_ui_support.hpp"

namespace sarn::app {
namespace {

using esimservice::ESimService;
using scoring::Reply;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Group handed to saveScreenshot, so the pictures taken through MarketRig::screenshots are filed
// together.
constexpr const char* kGroup = "esim";

using esim_ui::textOf;

// Builds a catalogue entry by copying the fixture's second country and overwriting id, kind, name
// and price. Fields not set here keep the fixture's values, so a "region" made this way still
// carries a country's other fields unless the caller replaces them, as catalogue() does for
// Europe's country list. The plans are dropped: a catalogue entry here is just a row.
json entry(const std::string& id, const std::string& kind, const std::string& name, std::int64_t cents = 900) {
  auto d = esimservice::fixtureDestinations()["countries"][1];
  d["id"] = id;
  d["kind"] = kind;
  d["name"] = name;
  d["from_cents"] = cents;
  d.erase("plans");
  return d;
}

// A catalogue with letters, continents, regions and a global eSIM, and a name holding markup.
json catalogue() {
  // The countries go in by id, not by name: Germany comes before Egypt and the markup name comes
  // last. The section order the first test expects ("<" first, E before G) therefore comes out
  // only if the page sorts by name. Austria and Australia share a letter, so ten countries give
  // nine sections.
  json countries = json::array();
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"AT", "Austria"}, {"AU", "Australia"}, {"BR", "Brazil"}, {"DE", "Germany"}, {"EG", "Egypt"},
           {"FR", "France"}, {"JP", "Japan"}, {"TR", "Turkey"}, {"US", "United States"}, {"XX", "<b>x</b>"}})
    countries.push_back(entry(id, "country", name));
  // Europe gets a list of three countries and is expected to read "3 countries"; the other regions
  // get no such list and are expected to read "5G". The Middle East costs 0 cents to cover the row
  // without a price.
  json europe = entry("europe", "region", "Europe", 1900);
  europe["countries"] = {"DE", "FR", "AT"};
  json regions = json::array({europe, entry("asia", "region", "Asia", 2200), entry("middle-east", "region", "Middle East", 0),
                              entry("global", "global", "Global", 2400)});
  // The global entry travels in the same array as the regions and differs by its kind, so the page
  // has to split them between the regional and global categories.
  return {{"countries", countries}, {"regions", regions}, {"popular", json::array()}};
}

// Holds what one test needs: the local service, the shell that talks to it and the recording
// clipboard. Members are destroyed in reverse order, so the shell goes before the service whose
// address it was given. A test keeps the window from show() in a local declared after the rig,
// which makes the window go first of all.
struct MarketRig {
  // The argument sets the shell's BrandStyle but not the member `style`, which only names the
  // screenshots. A test that passes a style therefore also assigns `rig.style`; otherwise its
  // "rings" pictures would be saved under the "classic" names.
  explicit MarketRig(const char* style = "classic") {
    // The catalogue file of an earlier test must not show here.
    if (const auto dir = esim::ESimStore::cacheDirectory(kit::BrandRuntime::processEnvironment, "com.sarnvpn.esimtest"))
      std::filesystem::remove_all(*dir);
    // The bundle identifier must be the one used for the cache folder removed above, or the shell
    // would read a folder that was not emptied. The callback replaces two parts of the app: the
    // eSIM address becomes the local service's, and the clipboard becomes one that records.
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandStyle", style}, {"CFBundleIdentifier", "com.sarnvpn.esimtest"}},
                                           [this](AppContext::Parts& parts) {
                                             parts.esimBase = service.base();
                                             // The raw pointer is taken before the move, because
                                             // ownership passes to the app's parts. `clipboard`
                                             // only observes the object and may be used while the
                                             // shell lives.
                                             auto board = std::make_unique<testing::RecordingClipboard>();
                                             clipboard = board.get();
                                             parts.clipboard = std::move(board);
                                           });
  }
  // Puts `body` inside a ShellWindow 520 wide and hands the window to the caller, leaving the
  // member empty. The body may hold several sibling items, as ChipsLook does with its probe.
  // Calling it again while an earlier window is open gives a second window in the same shell,
  // which the picture test uses to share the images already in memory.
  std::unique_ptr<QQuickWindow> show(const char* body, int height = 900) {
    // The raw string stops right after "height: ", so the number, the body and the closing brace
    // are appended to it in that order.
    const std::string qml = std::string(R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.ESim
ShellWindow {
    width: 520; height: )") + std::to_string(height) + "\n" + body + "\n}\n";
    window = shell->showQml(qml.c_str());
    return std::move(window);
  }
  // The object name "page" is what market() looks up, so that method needs a window made here.
  std::unique_ptr<QQuickWindow> showMarket() { return show(R"(ESimMarketView { objectName: "page"; anchors.fill: parent })"); }
  // Writes the theme setting and waits until the app's context reports the new appearance, so a
  // picture or colour read afterwards belongs to the requested theme. A failed ASSERT leaves only
  // this function: the failure is recorded and the caller goes on.
  void appearance(bool dark) {
    shell->writeSetting("theme", dark ? "dark" : "light");
    ASSERT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
  }
  // Saves the present state twice, light then dark; "loading" in the classic style becomes
  // "loading-classic-light" and "loading-classic-dark". Events are processed after the switch so
  // that pending updates reach the items before the picture is taken.
  void screenshots(QQuickWindow* w, const std::string& name) {
    for (bool dark : {false, true}) {
      appearance(dark);
      QCoreApplication::processEvents();
      saveScreenshot(w, kGroup, name + "-" + style + (dark ? "-dark" : "-light"));
    }
    // Ends in light whatever happened in the loop, so checks after a screenshot start from the
    // same appearance.
    appearance(false);
  }
  QObject* market(QQuickWindow* w) { return find<QQuickItem>(w, "page")->property("market").value<QObject*>(); }
  // Counts rows in the list's model rather than the items on screen, because a ListView only makes
  // items near its viewport. The role number is looked up by name, as the test does not know the
  // model's numbering. The kinds asked for in these tests are "skeleton", "destination", "promo",
  // "empty" and "busy".
  int rows(QQuickWindow* w, const QString& kind) {
    auto* list = find<QQuickItem>(w, "marketList");
    int n = 0;
    auto* model = list->property("model").value<QAbstractItemModel*>();
    const int role = model->roleNames().key("kind");
    for (int i = 0; i < model->rowCount(); ++i) n += model->index(i, 0).data(role).toString() == kind;
    return n;
  }
  // Collects one role of the rows of one kind, in model order, including rows scrolled out of
  // view. The defaults give the destination titles; role "title" with kind "section" gives the
  // letters, and role "price" the price texts.
  QStringList shown(QQuickWindow* w, const QString& role = "title", const QString& kind = "destination") {
    auto* model = find<QQuickItem>(w, "marketList")->property("model").value<QAbstractItemModel*>();
    const int k = model->roleNames().key("kind"), r = model->roleNames().key(role.toUtf8());
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->index(i, 0).data(k).toString() == kind) out << model->index(i, 0).data(r).toString();
    return out;
  }
  // Scrolls the list so that the row of `id` is made.
  bool reveal(QQuickWindow* w, const QString& id) {
    // Finds the index through the model, since the row's item may not exist yet. The result is
    // false both when no row has this id and when the item was still not made after scrolling.
    // Tests call this before they click a row or look inside it.
    auto* list = find<QQuickItem>(w, "marketList");
    auto* model = list->property("model").value<QAbstractItemModel*>();
    const int role = model->roleNames().key("destId");
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->index(i, 0).data(role).toString() == id) {
        // Mode 0 is ListView.Beginning: the row goes to the top of the viewport, or as near as the
        // list's end allows. Processing events afterwards gives the view a chance to create the
        // item that is looked up next.
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 0));
        QCoreApplication::processEvents();
        return find<QQuickItem>(w, ("row_" + id).toUtf8().constData()) != nullptr;
      }
    return false;
  }
  // Types through the window as a user would, one key at a time, so the page sees each
  // intermediate query. Focus comes first because key events go to the window's focused item. The
  // field is not cleared, so "j" followed by "ap" leaves "jap". Characters must be Latin-1;
  // toLatin1() turns others into 0.
  void type(QQuickWindow* w, const QString& text) {
    auto* field = find<QQuickItem>(w, "searchField");
    field->forceActiveFocus();
    for (QChar c : text) QTest::keyClick(w, c.toLatin1());
  }

  // Used in screenshot names only; see the constructor.
  std::string style = "classic";
  // Declared before the shell so that it outlives it: the shell holds this service's address until
  // it is destroyed.
  ESimService service;
  testing::RecordingClipboard* clipboard = nullptr;
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
};

// Walks through the market page in one go, once per style with a fresh rig: loading, local list,
// continent filter, nearby filter, regional and global. The later steps rely on the filters having
// been cleared by the earlier ones.
TEST(ESimMarketPage, LoadingThenLettersCategoriesAndChips) {
  for (const char* style : {"classic", "rings"}) {
    MarketRig rig(style);
    rig.style = style;
    // The reply is held for 1.5 seconds so that the loading state lasts long enough to be checked.
    // The checks up to the "loading" screenshots run against the skeleton rows, which is why
    // nothing before them waits for destinations.
    rig.service.script("/v1/destinations", Reply{200, catalogue().dump(), "application/json", {}, 1500ms});
    auto w = rig.showMarket();
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "skeleton") == 8; }));
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "globeTitle")), "Where are you going?");
    EXPECT_EQ(find<QQuickItem>(w.get(), "globeSlot")->width(), 236);
    auto* globe = find<QQuickItem>(w.get(), "globe");
    ASSERT_TRUE(globe);
    EXPECT_FALSE(globe->property("running").toBool());  // a still globe: nothing drawn while idle
    EXPECT_EQ(globe->property("routes").toList().size(), 2);
    EXPECT_GT(globe->property("dots").toStringList().size(), 0);
    rig.screenshots(w.get(), "loading");

    // Ten rows, one for each country in catalogue(); regions and the global entry must not be
    // counted in the local category. The longer limit leaves room for the delayed reply.
    ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "destination") == 10; }, 10s));
    // Sections come from the first character of the name, so the markup name gets a section of its
    // own, "<", ahead of the letters.
    EXPECT_EQ(rig.shown(w.get(), "title", "section"),
              (QStringList{"<", "A", "B", "E", "F", "G", "J", "T", "U"}));
    EXPECT_EQ(rig.rows(w.get(), "promo"), 1);
    // Markup in a name is shown as it is.
    ASSERT_TRUE(rig.reveal(w.get(), "XX"));
    auto* markup = find<QQuickItem>(w.get(), "row_XX");
    ASSERT_TRUE(markup);
    EXPECT_EQ(textOf(find<QQuickItem>(markup, "destinationName")), "<b>x</b>");
    EXPECT_EQ(find<QQuickItem>(markup, "destinationName")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "categoryExplanation")),
              "One country, one eSIM. Each price is the cheapest plan there.");
    // reveal() scrolled the list to the markup row, so it goes back to the top before the picture
    // of the local page is taken.
    QMetaObject::invokeMethod(find<QQuickItem>(w.get(), "marketList"), "positionViewAtBeginning");
    rig.screenshots(w.get(), "local");

    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_asia")));
    // Of the ten countries only Japan is expected under Asia; Turkey is not. Waiting for the count
    // to drop to one also shows that the tap has been handled before the titles are read.
    ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "destination") == 1; }));
    EXPECT_EQ(rig.shown(w.get()), QStringList{"Japan"});
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_asia")));  // a second tap clears the filter
    ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "destination") == 10; }));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_near")));
    QCoreApplication::processEvents();
    rig.screenshots(w.get(), "near-me");
    // The second tap takes the nearby chip off again, as with the Asia chip, so that the category
    // steps below start without a filter.
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_near")));

    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "category_regional")));
    // The promo row belongs to the local category, so its disappearance marks that the switch has
    // reached the model and the titles can be read.
    ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "promo") == 0; }));
    // Regions keep the order of the catalogue instead of being sorted: Europe comes before Asia.
    // The last title differs from the "Middle East" the service sent, so the page uses a name of
    // its own for that id.
    EXPECT_EQ(rig.shown(w.get()), (QStringList{"Europe", "Asia", "Middle East & North Africa"}));
    EXPECT_EQ(rig.shown(w.get(), "subtitle"), (QStringList{"3 countries", "5G", "5G"}));
    EXPECT_EQ(rig.shown(w.get(), "price")[2], "");  // no price at 0 cents
    EXPECT_FALSE(find<QQuickItem>(w.get(), "continentChips")->isVisible());
    QTest::qWait(600);  // the pill settles
    rig.screenshots(w.get(), "regional");
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "category_global")));
    // Waits on the whole title list rather than a count, so the check passes only once the regions
    // are gone and the global entry alone is left.
    ASSERT_TRUE(waitFor([&] { return rig.shown(w.get()) == QStringList{"Global"}; }));
    QTest::qWait(600);
    rig.screenshots(w.get(), "global");
  }
}

// A catalogue that cannot be loaded shows the error in place of the list, and Retry brings the
// list back. Only one reply is scripted; the retry gets the service's own catalogue, whose five
// destinations the last line waits for.
TEST(ESimMarketPage, ErrorOnlyThenRetry) {
  MarketRig rig;
  // The service's text is shown as a sentence: "the catalogue is closed" is expected as "The
  // catalogue is closed.", with a capital and a full stop.
  rig.service.script("/v1/destinations", Reply::json({{"error", "the catalogue is closed"}}, 403));
  auto w = rig.showMarket();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "catalogError")->isVisible(); }));
  EXPECT_FALSE(find<QQuickItem>(w.get(), "marketList")->isVisible());
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "errorMessage")), "The catalogue is closed.");
  rig.screenshots(w.get(), "error");
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "errorRetry")));
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "marketList")->isVisible() && rig.rows(w.get(), "destination") == 5; }));
}

// Follows one search session from local matches through a server answer, no match and a slow
// request back to browsing. The steps share one page, so each starts with the query the step
// before it left.
TEST(ESimMarketPage, Searching) {
  MarketRig rig;
  rig.service.script("/v1/destinations", Reply::json(catalogue()));
  auto w = rig.showMarket();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "destination") == 10; }));
  QObject* market = rig.market(w.get());

  // One character: local matches at once, no request.
  rig.type(w.get(), "j");
  // Checked without waiting, because local matches must be in the model by the time the key event
  // returns. "Japan" is the only one of the ten names with a "j".
  EXPECT_EQ(rig.shown(w.get()), QStringList{"Japan"});
  EXPECT_EQ(rig.service.server().count("/v1/search"), 0u);

  // A server answer replaces the local matches.
  rig.service.script("/v1/search", Reply::json({{"best", json::array({entry("JP", "country", "Japan")})},
                                                {"also", json::array({entry("asia", "region", "Asia")})}}));
  // The query is now "jap". "Asia" does not contain it, so that row can only come from the
  // server's "also" list, and seeing both rows in order proves that the answer was used.
  rig.type(w.get(), "ap");
  ASSERT_TRUE(waitFor([&] { return rig.shown(w.get()) == QStringList({"Japan", "Asia"}); }));
  // Two more keys were typed but one request went out, so the intermediate "ja" was not sent.
  EXPECT_EQ(rig.service.server().count("/v1/search"), 1u);
  rig.screenshots(w.get(), "search-results");

  // Nothing anywhere: the no-match text with the query as typed.
  market->setProperty("query", " zzq ");
  // The query is set through the property, spaces included, and no reply is scripted for it, so
  // the local service answers the search itself. The text must quote the query with its spaces,
  // even if matching ignores them.
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "empty") == 1; }));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "noMatches")), QString::fromUtf8("No destinations match “ zzq ”."));
  rig.screenshots(w.get(), "search-none");

  // While the request is on its way and nothing matches locally: the progress indicator.
  rig.service.script("/v1/search", Reply{200, R"({"best": [], "also": []})", "application/json", {}, 3000ms});
  market->setProperty("query", "qqqq");
  // The scripted empty answer is held for three seconds. Until it arrives the page may not claim
  // that there are no matches, so "busy" must come before "empty"; the second wait has a limit
  // well beyond the delay.
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "busy") == 1; }));
  rig.screenshots(w.get(), "search-waiting");
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "empty") == 1; }, 10s));

  // Clearing brings the browse sections back.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "searchClear")));
  // The promo row is not part of the search results, so its return shows that the browse rows have
  // replaced them.
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "promo") == 1; }));
  EXPECT_EQ(market->property("query").toString(), "");
}

// Uses the service's own catalogue of five destinations. Reload must ask the service again
// although the catalogue has just been loaded, and a row must open its destination and lead back.
TEST(ESimMarketPage, RowsPushAndReloadForces) {
  MarketRig rig;
  auto w = rig.showMarket();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return rig.rows(w.get(), "destination") == 5; }));
  EXPECT_EQ(rig.service.server().count("/v1/destinations"), 1u);
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "esimReload")));
  ASSERT_TRUE(waitFor([&] { return rig.service.server().count("/v1/destinations") == 2u; }));
  // Counted with "at least", so this check shows that the reload reached the collections too
  // without fixing how often they were asked for before.
  ASSERT_TRUE(waitFor([&] { return rig.service.server().count("/v1/collections") >= 2u; }));
  ASSERT_TRUE(rig.reveal(w.get(), "DE"));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "row_DE")));
  // The title names the page on top, so it serves to tell when the push to Germany, and then the
  // way back to "eSIM", has happened.
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "esimTitle")) == "Germany"; }));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "esimBack")));
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "esimTitle")) == "eSIM"; }));
}

// Takes a destination page through loading, two different failures, success, recommendation,
// choosing plans and checkout. The two scripted replies are used up in order; the third request,
// made by the second Retry, gets the service's own data for the United States.
TEST(ESimDestinationPage, SkeletonsErrorPlansRecommendationAndBuy) {
  for (const char* style : {"classic", "rings"}) {
    MarketRig rig(style);
    rig.style = style;
    rig.service.script("/v1/destinations/US", Reply{200, "", "application/json", {}, 1500ms});  // slow, then unreadable
    rig.service.script("/v1/destinations/US", Reply::json({{"error", "this destination is resting"}}, 400));
    // Recommends the fixture's second plan, the 10 GB one for $25 over 30 days, which the clicks
    // below expect to end up in the Buy bar. The per-day figure fits it: 2500 cents / 30 days = 83
    // cents, rounded down. The reason holds markup to check that it is shown as typed.
    rig.service.script("/v1/recommend", Reply::json({{"plan", esimservice::fixtureDestinations()["countries"][0]["plans"][1]},
                                                     {"need_gb", 8.1}, {"reason", "<b>x</b> fits a week of maps."},
                                                     {"per_day_cents", 83}, {"days", 7}, {"tip", "Turn off photo backups."}}));
    auto w = rig.show(R"(ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "US" })");
    ASSERT_TRUE(w);
    // The item is looked up and tested for null first, because the wait may begin before the page
    // has made it.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "destinationSkeleton") && find<QQuickItem>(w.get(), "destinationSkeleton")->isVisible(); }));
    rig.screenshots(w.get(), "destination-loading");
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "destinationError")->isVisible(); }, 10s));
    rig.screenshots(w.get(), "destination-error");
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "destinationRetry")));  // a second failure replaces the text
    // Waits for the text, not for visibility: the error from the first failure is already on
    // screen, so its being visible would not show that the second answer has arrived.
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "destinationError")) == "This destination is resting."; }));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "destinationRetry")));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "planSection_number") && find<QQuickItem>(w.get(), "planSection_number")->isVisible(); }));
    EXPECT_TRUE(find<QQuickItem>(w.get(), "planSection_data")->isVisible());
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "bannerTitle")), "United States");
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "bannerPrice")), "Plans from $4.50");
    // The recommendation is a request of its own, so its card can show later than the plan
    // sections and gets a separate wait.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "recommended")->isVisible(); }, 5s));
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "recReason")), "<b>x</b> fits a week of maps.");
    EXPECT_EQ(find<QQuickItem>(w.get(), "recReason")->property("textFormat").toInt(), Qt::PlainText);
    rig.screenshots(w.get(), "destination-loaded");
    // The card (here its reason) picks the recommended plan, a row any plan: the Buy bar buys it.
    EXPECT_TRUE(textOf(find<QQuickItem>(w.get(), "buySummary")).endsWith("$4.50"));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "recReason")));
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "buySummary")).endsWith("$25"); }));
    EXPECT_TRUE(find<QQuickItem>(w.get(), "plan_us-10gb-30d")->property("selected").toBool());
    // Two clicks closer together than the platform's double-click interval would be taken as one
    // double click, and the second plan might not be picked. Waiting the interval plus 100 ms
    // keeps them separate.
    const auto apart = [] { QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100); };  // no double click
    apart();
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "plan_us-1gb-7d")));
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "buySummary")).endsWith("$4.50"); }));
    apart();
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "plan_us-10gb-30d")));
    // The button must already name $25 before it is pressed, so that the checkout opens for the
    // plan just picked and not for the $4.50 one chosen before it.
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "buyNow")).contains("$25"); }));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "buyNow")));
    // Checkout opens as a top-level window of its own, so it is not found under the page's window.
    // The search goes through the application's windows by name and takes only a visible one.
    QQuickWindow* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] {
      for (QWindow* top : QGuiApplication::topLevelWindows())
        if (top->objectName() == "checkoutWindow" && top->isVisible()) sheet = qobject_cast<QQuickWindow*>(top);
      return sheet != nullptr;
    }));
    EXPECT_EQ(sheet->transientParent(), w.get());
    // The pay button writes the amount with cents, "$25.00", while the Buy bar shortens the same
    // price to "$25". The sheet's texts are read only after this wait.
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(sheet, "payButton")) == "Pay $25.00"; }));
    EXPECT_EQ(textOf(find<QQuickItem>(sheet, "summaryTitle")), "United States");
    rig.screenshots(sheet, "destination-checkout");
    ASSERT_TRUE(click(find<QQuickItem>(sheet, "checkoutCancel")));
    // After Cancel the loader's item must be null: the checkout is unloaded, not just hidden.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "checkoutLoader")->property("item").value<QObject*>() == nullptr; }));
  }
}

// A destination of phone-number plans only: no data section, no recommendation, the first
// number plan bought. Then a destination whose recommendation is on its way: one placeholder row.
TEST(ESimDestinationPage, OnlyNumberPlansAndARecommendationOnItsWay) {
  // Runs two separate rigs per style: one with a destination stripped of its data plans, the other
  // with the full destination and a slow recommendation.
  for (const char* style : {"classic", "rings"}) {
    MarketRig rig(style);
    rig.style = style;
    json us = esimservice::fixtureDestinations()["countries"][0];
    json numbers = json::array();
    // Keeps the fixture's plans whose level is not "data". The assertion after the loop guards the
    // test itself: with no such plan in the fixture, the page would be empty and the later checks
    // would mean nothing.
    for (const auto& p : us["plans"])
      if (p["level"] != "data") numbers.push_back(p);
    ASSERT_FALSE(numbers.empty());
    us["plans"] = numbers;
    rig.service.script("/v1/destinations/US", Reply::json(us));
    auto w = rig.show(R"(ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "US" })");
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitFor([&] { return esim_ui::shown(w.get(), "planSection_number"); }, 10s));
    EXPECT_FALSE(esim_ui::shown(w.get(), "planSection_data"));
    // Nothing has been clicked yet, so this is the default choice: with no data plan to pick, the
    // first number plan is selected and shown in the Buy bar.
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "buySummary")), QString::fromUtf8("5 GB \u00B7 30 days \u00B7 $29"));
    EXPECT_TRUE(find<QQuickItem>(w.get(), "plan_us-number-30d")->property("selected").toBool());
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "providerFooter")),
              QString::fromStdString("Plans are delivered by " + esim::ESimAPI::providerName() + "."));
    // That something does not happen cannot be waited for, so a fixed time passes before the
    // request count is checked. A destination without data plans must not ask for a
    // recommendation, nor show its placeholder.
    QTest::qWait(400);  // past the pause: still nothing asked
    EXPECT_EQ(rig.service.server().count("/v1/recommend"), 0u);
    EXPECT_FALSE(esim_ui::shown(w.get(), "recSkeleton"));
    EXPECT_FALSE(esim_ui::shown(w.get(), "recommended"));
    rig.screenshots(w.get(), "destination-numbers-only");

    // A recommendation on its way shows one placeholder row, then the card in its place.
    w.reset();
    MarketRig second(style);
    second.style = style;
    // The answer is held for two seconds, which leaves time to see the placeholder row and picture
    // it. It carries no "tip", so the card must leave that line out.
    second.service.script("/v1/recommend", Reply{200, json{{"plan", esimservice::fixtureDestinations()["countries"][0]["plans"][0]},
                                                        {"need_gb", 1.2}, {"reason", "Enough for a week of maps."},
                                                        {"per_day_cents", 64}, {"days", 7}}.dump(), "application/json", {}, 2000ms});
    auto slow = second.show(R"(ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "US" })");
    ASSERT_TRUE(slow);
    ASSERT_TRUE(waitFor([&] { return esim_ui::shown(slow.get(), "recSkeleton"); }, 10s));
    EXPECT_FALSE(esim_ui::shown(slow.get(), "recommended"));
    auto* scroll = find<QQuickItem>(slow.get(), "destinationScroll");
    // Scrolls to the end: the content's height less the viewport's is the largest offset that
    // still fills the view. Content of 1500 in a view of 700 would give 800.
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
    second.screenshots(slow.get(), "destination-recommending");
    ASSERT_TRUE(waitFor([&] { return esim_ui::shown(slow.get(), "recommended"); }, 10s));
    EXPECT_FALSE(esim_ui::shown(slow.get(), "recSkeleton"));
    EXPECT_FALSE(esim_ui::shown(slow.get(), "recTip"));  // the answer has no tip
  }
}

// What the service may send: 500 plans with repeated slugs, prices of -5 and 9e18 cents, no data
// and negative data, 100 networks, a 10 KiB name and reason holding markup, a recommended plan the
// destination does not list, a negative need. The page shows it all as plain, defined text.
TEST(ESimDestinationPage, BadInputFromTheService) {
  // Feeds the page values that a well-behaved service would not send and checks the rows it
  // derives, the texts on screen and how often it asks. It runs in one style, since the rules
  // checked here are about the data.
  MarketRig rig;
  json us = esimservice::fixtureDestinations()["countries"][0];
  const json base = us["plans"][0];
  json plans = json::array();
  for (int i = 0; i < 500; ++i) {
    json p = base;
    // Slugs run from p0 to p449 and then start again, so plan 450 is a second "p0". The page has
    // to keep both; the total of 500 below would come out lower if rows were merged by slug.
    p["slug"] = "p" + std::to_string(i % 450);  // the last 50 repeat earlier slugs
    // Multiples of 7 have no data, other multiples of 11 have -5, and the rest run from 1 to 20
    // GB. Plan 7 gets 0, plan 11 gets -5, plan 77 gets 0 because 7 is tested first, and plan 1
    // gets 2048 MB.
    p["data_mb"] = i % 7 == 0 ? 0 : i % 11 == 0 ? -5 : 1024 * (i % 20 + 1);
    p["days"] = 1 + i % 30;
    // Plan 3 costs 9e18 cents, close to the largest signed 64-bit value of about 9.22e18, so
    // adding to it or multiplying it could overflow. Plan 4 has a negative price; the others cost
    // 100 cents plus their index.
    p["price_cents"] = i == 3 ? json(std::int64_t(9'000'000'000'000'000'000)) : i == 4 ? json(-5) : json(100 + i);
    // Each fifth plan is a voice plan, which makes 100 of the 500. The number section must hold
    // exactly these.
    p["level"] = i % 5 == 0 ? "voice" : "data";
    p["line"] = "";
    plans.push_back(std::move(p));
  }
  us["plans"] = plans;
  json networks = json::array();
  for (int i = 0; i < 100; ++i) networks.push_back(json{{"name", "Net " + std::to_string(i)}, {"types", {"4G"}}});
  us["networks"] = networks;
  const std::string longName = "<b>" + std::string(10240, 'n') + "</b>";
  us["name"] = longName;
  us["id"] = "XQ";  // a code with no name of its own, so the service's name shows
  rig.service.script("/v1/destinations/XQ", Reply::json(us));
  json unlisted = base;
  // The recommended slug is not among the destination's plans, yet the card must still show, as
  // the wait below requires.
  unlisted["slug"] = "not-listed";
  const std::string longReason = "<i>" + std::string(10240, 'r') + "</i>";
  rig.service.script("/v1/recommend", Reply::json({{"plan", unlisted}, {"need_gb", -3}, {"reason", longReason}, {"per_day_cents", 5}, {"days", 7}}));
  auto w = rig.show(R"(ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "XQ" })");
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return esim_ui::shown(w.get(), "planSection_data") && esim_ui::shown(w.get(), "recommended"); }, 20s));
  QObject* state = find<QQuickItem>(w.get(), "page")->property("destination").value<QObject*>();
  const auto data = state->property("dataPlans").toList(), numbers = state->property("numberPlans").toList();
  // Both lists together must hold as many rows as were sent: plans with a repeated slug or odd
  // values are neither merged nor dropped.
  EXPECT_EQ(data.size() + numbers.size(), 500);
  EXPECT_EQ(numbers.size(), 100);
  for (const auto& list : {data, numbers})
    for (const auto& row : list) {
      const auto m = row.toMap();
      // These are the texts a plan row shows. For 0, negative and huge inputs alike they must be
      // filled in and free of "nan" and "inf", which a division by zero data or an overflowing
      // conversion would produce.
      for (const char* key : {"dataText", "daysText", "price", "unit"}) {
        const QString text = m.value(key).toString();
        EXPECT_FALSE(text.isEmpty()) << key << " of " << m.value("slug").toString().toStdString();
        EXPECT_FALSE(text.contains("nan", Qt::CaseInsensitive) || text.contains("inf", Qt::CaseInsensitive)) << text.toStdString();
      }
    }
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "bannerTitle")), QString::fromStdString(longName));
  EXPECT_EQ(find<QQuickItem>(w.get(), "bannerTitle")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "recReason")), QString::fromStdString(longReason));
  EXPECT_EQ(find<QQuickItem>(w.get(), "recReason")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(find<QQuickItem>(w.get(), "destinationChip100") != nullptr);  // 5G, then 100 networks
  // A recommendation naming an unlisted plan is accepted as it is and does not make the page ask
  // again.
  EXPECT_EQ(rig.service.server().count("/v1/recommend"), 1u);
  // The banner's long title stays within the page.
  auto* title = find<QQuickItem>(w.get(), "bannerTitle");
  // Maps the title's right edge to window coordinates. A name of over 10,000 characters has to be
  // cut or wrapped within the 520 wide window and not push the item past its edge.
  EXPECT_LE(title->mapToScene(QPointF(title->width(), 0)).x(), w->width());
  rig.screenshots(w.get(), "destination-bad-input");
}

// The chips under a region's banner, light and dark: in order, spaced 8 apart, padded 10 and 5
// around their content on a capsule; "5G" white on the brand tint, the others the text colour on
// the text colour at 8 % over the page.
TEST(ESimDestinationPage, ChipsLook) {
  // Compares drawn pixels with the theme's own colours in both appearances, besides checking the
  // chips' geometry and text.
  MarketRig rig;
  json europe = esimservice::fixtureDestinations()["countries"][0];
  europe["id"] = "europe";
  europe["kind"] = "region";
  europe["name"] = "Europe";
  europe["has_5g"] = true;
  europe["countries"] = {"DE", "FR", "AT"};
  // One network has types and the other has none, so the chips cover both forms: "Orange · 4G/5G"
  // and the bare name without a separator. The bare name holds markup that must be shown as typed.
  europe["networks"] = json::array({json{{"name", "Orange"}, {"types", {"4G", "5G"}}}, json{{"name", "<b>Net</b>"}, {"types", json::array()}}});
  rig.service.script("/v1/destinations/europe", Reply::json(europe));
  // The invisible probe item exposes three theme colours to the test. Reading them from the theme
  // keeps the expected colours right when the palette changes.
  auto w = rig.show(R"(
    ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "europe" }
    Item { objectName: "probe"; property color tint: Theme.brandOnCard; property color ink: Theme.ink; property color page: Theme.pageBackground })");
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "destinationChip3") != nullptr; }, 10s));
  QCoreApplication::processEvents();
  const QStringList texts{"5G", "3 countries", QString::fromUtf8("Orange \u00B7 4G/5G"), "<b>Net</b>"};
  // Mixes a colour over an opaque one, channel by channel. Black at 0.08 over white gives 0.92, or
  // 235 of 255.
  const auto blend = [](QColor top, double alpha, QColor under) {
    return QColor::fromRgbF(float(top.redF() * alpha + under.redF() * (1 - alpha)), float(top.greenF() * alpha + under.greenF() * (1 - alpha)),
                            float(top.blueF() * alpha + under.blueF() * (1 - alpha)));
  };
  // The largest difference in a single channel, so a tolerance of 2 means that no channel is off
  // by more than 2. Alpha is ignored.
  const auto distance = [](QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
  };
  for (bool dark : {false, true}) {
    rig.appearance(dark);
    QCoreApplication::processEvents();
    // The colours and the window's image are read again for each appearance, after the switch;
    // values kept from light would not match the dark picture.
    auto* probe = find<QQuickItem>(w.get(), "probe");
    const QColor tint = probe->property("tint").value<QColor>(), ink = probe->property("ink").value<QColor>(),
                 page = probe->property("page").value<QColor>();
    const QImage shot = w->grabWindow();
    // Reads the pixel at a point given in the item's own coordinates. The grabbed image is in
    // device pixels, so the scene position is multiplied by the ratio: at 2, the point (30, 40) is
    // read at (60, 80).
    const auto pixel = [&](QQuickItem* item, QPointF at) {
      const QPointF p = item->mapToScene(at) * shot.devicePixelRatio();
      return shot.pixelColor(int(p.x()), int(p.y()));
    };
    QQuickItem* previous = nullptr;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark" : "light") << " chip " << i);
      auto* chip = find<QQuickItem>(w.get(), ("destinationChip" + std::to_string(i)).c_str());
      ASSERT_TRUE(chip);
      auto* label = find<QQuickItem>(chip, "chipText");
      ASSERT_TRUE(label);
      EXPECT_EQ(textOf(label), texts[i]);
      EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
      // Padding and capsule.
      EXPECT_NEAR(chip->height(), label->height() + 10, 1);
      EXPECT_NEAR(chip->property("radius").toReal(), chip->height() / 2, 0.01);
      const QRectF text = label->mapRectToItem(chip, QRectF(0, 0, label->width(), label->height()));
      // The text's right edge is taken in the chip's coordinates, so the difference is the padding
      // on that side. The tolerance of 1 allows for text sizes that are not whole pixels.
      EXPECT_NEAR(chip->width() - text.right(), 10, 1);
      if (i > 0) {
        // Skipped for the first chip, which has no predecessor. The sum holds only while the four
        // chips sit on one line, since a wrapped chip would start at the left again.
        EXPECT_DOUBLE_EQ(chip->x(), previous->x() + previous->width() + 8);
      }
      previous = chip;
      // The fill just inside the left end; the page at the rounded-off corner.
      const QColor fill = i == 0 ? tint : blend(ink, 0.08, page);
      // At x = 5 the point lies within the 10 wide padding, so no glyph covers the fill, and half
      // the height is where the capsule reaches furthest left. A difference of 2 allows for
      // rounding in the blend.
      EXPECT_LE(distance(pixel(chip, QPointF(5, chip->height() / 2)), fill), 2) << pixel(chip, QPointF(5, chip->height() / 2)).name().toStdString();
      // The point (1, 1) is outside the rounded end. With a height of 24 the radius is 12 and the
      // point is about 15.6 from the centre (12, 12), so the page must show through.
      EXPECT_LE(distance(pixel(chip, QPointF(1, 1)), page), 2);
      // The text is drawn in its colour: somewhere in its box a pixel comes near it.
      const QColor ink_ = i == 0 ? QColor(Qt::white) : ink;
      int best = 255;
      // Goes through the text's box and keeps the closest match to the expected colour; adding 0.5
      // aims at pixel centres. Thin strokes are blended with the fill at their edges and may never
      // reach the full colour, hence the wide limit of 40 below.
      for (int y = int(text.top()); y < int(text.bottom()); ++y)
        for (int x = int(text.left()); x < int(text.right()); ++x) best = std::min(best, distance(pixel(chip, QPointF(x + 0.5, y + 0.5)), ink_));
      EXPECT_LE(best, 40);
    }
  }
  rig.appearance(false);
  rig.screenshots(w.get(), "destination-chips");
}

// Opens a collection from its card on the market page, lets it fail and recover, visits a
// destination and comes back. The second half checks that a failed refresh does not take away rows
// that are already there.
TEST(ESimCollectionPage, PlaceholdersErrorRowsAndTheirPages) {
  for (const char* style : {"classic", "rings"}) {
    MarketRig rig(style);
    rig.style = style;
    rig.service.script("/v1/collections/summer", Reply{200, "", "application/json", {}, 1500ms});  // slow, then unreadable
    auto w = rig.showMarket();
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "collection_summer") != nullptr; }));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "collection_summer")));
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "esimTitle")) == "Summer in Europe"; }));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "collectionSkeleton") && find<QQuickItem>(w.get(), "collectionSkeleton")->isVisible(); }));
    // The page is still loading, so the dates and the title come from the collection's entry on
    // the market page and not from the delayed answer. The dash stands between two thin spaces.
    EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "collectionDates")), QString::fromUtf8("Jun 1\u2009\u2013\u2009Aug 31"));
    rig.screenshots(w.get(), "collection-loading");
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "collectionError")->isVisible(); }, 10s));
    rig.screenshots(w.get(), "collection-error");
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "collectionRetry")));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "collectionRow_DE") != nullptr; }));
    rig.screenshots(w.get(), "collection-loaded");
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "collectionRow_DE")));
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "esimTitle")) == "Germany"; }));
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "planSection_data") && find<QQuickItem>(w.get(), "planSection_data")->isVisible(); }));
    // Back on the collection it loads again; a failure then keeps the rows and shows no error.
    const auto asked = rig.service.server().count("/v1/collections/summer");
    // Scripted before Back is pressed, because returning to the collection sends the request at
    // once and would otherwise get the normal answer.
    rig.service.script("/v1/collections/summer", Reply::json({{"error", "resting"}}, 500));
    ASSERT_TRUE(click(find<QQuickItem>(w.get(), "esimBack")));
    ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "esimTitle")) == "Summer in Europe"; }));
    // The count is compared with the one taken just before going back, so the earlier requests for
    // loading and retrying do not matter.
    ASSERT_TRUE(waitFor([&] { return rig.service.server().count("/v1/collections/summer") == asked + 1; }));
    QObject* state = find<QQuickItem>(w.get(), "esimCollection")->property("collection").value<QObject*>();
    // The service counts a request when it comes in, before the page has its answer. Waiting for
    // the error in the page's state makes sure the failure has been handled, so the rows checked
    // next have survived it.
    ASSERT_TRUE(waitFor([&] { return state->property("error").toString() != ""; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(esim_ui::shown(w.get(), "collectionRow_DE"));
    EXPECT_FALSE(esim_ui::shown(w.get(), "collectionError"));
  }
}

// Encodes a square of one colour as PNG in memory. A flat colour compresses very well, so a large
// side gives few bytes to send but many once decoded.
QByteArray png(int side, QColor colour) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Encodes a gradient in which red grows from left to right and blue from top to bottom, with green
// fixed at 90. The middle has a known colour: at 640 × 480, x = 320 gives 320 * 255 / 640 = 127
// and y = 240 gives 127 as well. A picture cut short would lose its lower part, which the view
// test can tell by colour.
QByteArray jpeg(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, 90, y * 255 / height));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 90);
  return bytes;
}

// Gives every collection the same picture address to check that views share one download, then
// opens another window to check that they share the decoded picture as well.
TEST(ESimSharedViews, CollectionPicturesAreFetchedOnce) {
  MarketRig rig;
  const std::string pic = rig.service.base() + "/pictures/summer.png";
  auto collections = esimservice::fixtureCollections();
  for (auto& c : collections["collections"]) c["image"] = pic;
  rig.service.script("/v1/collections", Reply::json(collections));
  const QByteArray bytes = png(64, QColor(30, 140, 200));
  rig.service.script("/pictures/summer.png", Reply{200, bytes.toStdString(), "image/png"});
  auto w = rig.showMarket();
  ASSERT_TRUE(w);
  // Status 1 is QML's Image.Ready. Both cards have to be ready before the requests are counted, or
  // a second request still on its way would be missed.
  ASSERT_TRUE(waitFor([&] {
    auto* a = find<QQuickItem>(w.get(), "collection_summer");
    auto* b = find<QQuickItem>(w.get(), "collection_ski");
    return a && b && find<QQuickItem>(a, "remotePicture")->property("status").toInt() == 1 &&
           find<QQuickItem>(b, "remotePicture")->property("status").toInt() == 1;
  }, 10s));
  EXPECT_EQ(rig.service.server().count("/pictures/summer.png"), 1u);  // two cards, one request
  rig.screenshots(w.get(), "pictures");
  // The first showing faded in; a view made once the picture is in memory shows it at once.
  EXPECT_TRUE(find<QQuickItem>(find<QQuickItem>(w.get(), "collection_summer"), "remotePicture")->property("fades").toBool());
  auto again = rig.show((R"(ESimRemoteImage { objectName: "again"; width: 100; height: 60; url: ")" + pic + R"(" })").c_str(), 200);
  ASSERT_TRUE(again);
  auto* picture = find<QQuickItem>(find<QQuickItem>(again.get(), "again"), "remotePicture");
  // Read right after the view is made, before waiting for the picture: whether to fade is settled
  // by the picture being in memory at that point.
  EXPECT_FALSE(picture->property("fades").toBool());
  ASSERT_TRUE(waitFor([&] { return picture->property("status").toInt() == 1; }));
  EXPECT_EQ(picture->opacity(), 1.0);
  EXPECT_EQ(rig.service.server().count("/pictures/summer.png"), 1u);
}

// Works on the provider directly, without a window, and with an image cache in a temporary folder
// of its own.
TEST(ESimSharedViews, DecodedPicturesStayUnderTheirCap) {
  ESimService service;
  platform::testing::TempDir dir{"sarn-esim-pictures"};
  auto cache = std::make_shared<esim::ESimImageCache>(esim::ESimImageCache::Parts{
      .http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct()), .directory = dir.path()});
  esim::ESimImageProvider provider(cache);
  // Decoded at four bytes a pixel, one picture takes 1200 * 1200 * 4 = 5,760,000 bytes. The 300
  // pictures below add up to about 1.7 GB, each under its own address so that none is answered
  // from an earlier one.
  const QByteArray large = png(1200, QColor(200, 80, 20));  // 5.5 MiB decoded, small on the wire
  for (int i = 0; i < 300; ++i) {
    const std::string path = "/big/" + std::to_string(i) + ".png";
    service.script(path, Reply{200, large.toStdString(), "image/png"});
    ASSERT_FALSE(provider.image(QString::fromStdString(service.base() + path)).isNull()) << i;
    // Checked after each picture and not just at the end, so that even a brief excess fails. The
    // check after the loop rules out a provider that meets the cap by keeping nothing.
    ASSERT_LE(provider.decodedBytes(), esim::ESimImageProvider::kDecodedBytes) << i;
  }
  EXPECT_GT(provider.decodedBytes(), 0);
  // Not a picture: a 404 page and a picture cut short are not shown and are asked again.
  for (const auto& [path, reply] : std::vector<std::pair<std::string, Reply>>{
           {"/page", Reply{404, "<html>nothing</html>", "text/html"}},
           {"/cut.png", Reply{200, large.left(40).toStdString(), "image/png"}},
           {"/cut.jpg", Reply{200, jpeg(640, 480).left(9000).toStdString(), "image/jpeg"}}}) {
    EXPECT_TRUE(provider.image(QString::fromStdString(service.base() + path)).isNull()) << path;
    EXPECT_TRUE(provider.image(QString::fromStdString(service.base() + path)).isNull()) << path;
    // Each address was requested twice and must have reached the service twice: a failed picture
    // is not remembered, so it can appear once the service sends a proper one.
    EXPECT_EQ(service.server().count(path), 2u) << path;
  }
}

// A real PNG file of `side` × `side` grey pixels, small on disk: one deflated band of zero rows,
// flushed so that it stands alone, repeated for the whole height.
void writeLargePng(const std::filesystem::path& path, int side) {
  // Appends a PNG chunk: length, type, data and checksum. The length counts the data alone while
  // the checksum covers the type and the data, so the two are joined before crc32 runs. Numbers
  // are written with the highest byte first; 20000 becomes 00 00 4E 20.
  const auto chunk = [](std::string& out, const char* type, const std::string& data) {
    const auto be32 = [&](std::uint32_t v) { for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s)); };
    be32(std::uint32_t(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
  };
  std::string header;
  for (std::uint32_t v : {std::uint32_t(side), std::uint32_t(side)})
    for (int s = 24; s >= 0; s -= 8) header.push_back(char(v >> s));
  // The explicit length of 5 is needed because the literal holds zero bytes; without it the string
  // would end after the first byte.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  const int bandRows = 1000;
  // The height is built from whole bands, so it must be a multiple of 1000. A failed ASSERT
  // returns only from this function, so the caller has to check for a fatal failure before it uses
  // the file.
  ASSERT_EQ(side % bandRows, 0);
  const std::string band(std::size_t(side + 1) * bandRows, '\0');  // each row: filter byte 0, then pixels
  z_stream z{};
  // Negative window bits ask for raw deflate data without zlib's header and checksum. Both are
  // written by hand below, since they must occur once around all the repeated bands.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string deflated(band.size() / 100 + 1024, '\0'), tail(64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(band.data()));
  z.avail_in = uInt(band.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = uInt(deflated.size());
  // A full flush ends on a byte boundary and forgets the earlier data, so the compressed band
  // refers to nothing before it. That is what allows the same bytes to be repeated; an ordinary
  // flush would leave the state connected across bands.
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  ASSERT_EQ(z.avail_in, 0u);
  deflated.resize(deflated.size() - z.avail_out);
  // With no input left, finishing writes just the closing block. It is kept apart because it may
  // come only once, after the last band.
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = uInt(tail.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  std::string idat = "\x78\xDA";
  // The checksum covers the uncompressed data of the whole image, so it is carried on over the
  // band once for every repetition: 20 times for a side of 20000. It follows the compressed data
  // with its highest byte first.
  uLong check = adler32(0, nullptr, 0);
  for (int b = 0; b < side / bandRows; ++b) {
    idat += deflated;
    check = adler32(check, reinterpret_cast<const Bytef*>(band.data()), uInt(band.size()));
  }
  idat += tail;
  for (int s = 24; s >= 0; s -= 8) idat.push_back(char(check >> s));
  std::string file = "\x89PNG\r\n\x1A\n";
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", idat);
  chunk(file, "IEND", "");
  std::ofstream(path, std::ios::binary) << file;
}

// Checks the decoder on its own first, then the same kinds of picture in real views, where a
// refused one must leave the placeholder untouched.
TEST(ESimSharedViews, OversizedAndCutPicturesShowThePlaceholder) {
  platform::testing::TempDir dir{"sarn-esim-bad-pictures"};
  const auto largePath = dir / "large.png";
  writeLargePng(largePath, 20000);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A real picture of that size, refused after its header: its pixel data is never read.
  {
    QImageReader header(QString::fromStdString(largePath.string()));
    // Confirms through Qt's own reader that the handmade file has a valid header with this size.
    // Otherwise decode() could refuse it for being malformed, and the size limit would not be
    // tested.
    ASSERT_EQ(header.size(), QSize(20000, 20000));
    QFile file(QString::fromStdString(largePath.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_GT(file.size(), 100000);
    EXPECT_TRUE(esim::ESimImageProvider::decode(file).isNull());
    // The file is over 100,000 bytes, so a position below 4096 shows that decoding stopped near
    // the header. Decoded, the picture would have 400 million pixels.
    EXPECT_LT(file.pos(), 4096);
  }
  // A JPEG cut in its pixel data or in its header is no picture; the whole one is.
  const QByteArray whole = jpeg(640, 480);
  ASSERT_FALSE(esim::ESimImageProvider::decode(whole).isNull());
  // The two cuts fail at different stages: 60 % of the file has a readable header but lacks pixel
  // data, while 200 bytes end before the header is complete. Neither may come back as a partly
  // filled image.
  EXPECT_TRUE(esim::ESimImageProvider::decode(whole.left(whole.size() * 6 / 10)).isNull());
  EXPECT_TRUE(esim::ESimImageProvider::decode(whole.left(200)).isNull());

  // In views: the placeholder stays where the picture cannot be shown, beside one that can.
  MarketRig rig;
  std::string largeBytes;
  {
    std::ifstream in(largePath, std::ios::binary);
    largeBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  rig.service.script("/pictures/large.png", Reply{200, largeBytes, "image/png"});
  rig.service.script("/pictures/cut.jpg", Reply{200, whole.left(whole.size() * 6 / 10).toStdString(), "image/jpeg"});
  rig.service.script("/pictures/whole.jpg", Reply{200, whole.toStdString(), "image/jpeg"});
  const std::string base = rig.service.base();
  const std::string qml = R"(
    Row {
        x: 20; y: 20; spacing: 20
        ESimRemoteImage { objectName: "large"; width: 140; height: 140; url: ")" + base + R"(/pictures/large.png" }
        ESimRemoteImage { objectName: "cut"; width: 140; height: 140; url: ")" + base + R"(/pictures/cut.jpg" }
        ESimRemoteImage { objectName: "whole"; width: 140; height: 140; url: ")" + base + R"(/pictures/whole.jpg" }
    })";
  auto w = rig.show(qml.c_str(), 200);
  ASSERT_TRUE(w);
  const auto status = [&](const char* name) {
    return find<QQuickItem>(find<QQuickItem>(w.get(), name), "remotePicture")->property("status").toInt();
  };
  // The values of QML's Image.Ready and Image.Error. The failed state must be reached, not just
  // "not ready", since a picture that is still loading also shows the placeholder.
  constexpr int ready = 1, failed = 3;
  ASSERT_TRUE(waitFor([&] { return status("large") == failed && status("cut") == failed && status("whole") == ready; }, 20s))
      << status("large") << status("cut") << status("whole");
  // Once it has faded in.
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(find<QQuickItem>(w.get(), "whole"), "remotePicture")->opacity() == 1.0; }));
  // One picture of the window serves the colour checks below. It is taken after the fade has
  // ended, since a half-transparent picture would mix with the placeholder.
  const QImage shot = w->grabWindow();
  const auto centre = [&](const char* name) {
    auto* item = find<QQuickItem>(w.get(), name);
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return shot.pixelColor(int(c.x() * shot.devicePixelRatio()), int(c.y() * shot.devicePixelRatio()));
  };
  // The picture's own colours in the middle of the whole one (127, 90, 127); the same gradient
  // under the two that cannot be shown, not the picture's top half over grey.
  const auto near = [](QColor a, QColor b) {
    // JPEG compression and scaling shift colours a little, so up to 12 per channel is accepted.
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 && std::abs(a.blue() - b.blue()) <= 12;
  };
  EXPECT_TRUE(near(centre("whole"), QColor(127, 90, 127))) << centre("whole").name().toStdString();
  // The two refused pictures have nothing in common but the placeholder, so equal centres mean
  // that both show it. The next check makes sure this colour is not the gradient's own middle.
  EXPECT_EQ(centre("large"), centre("cut"));
  EXPECT_FALSE(near(centre("cut"), QColor(127, 90, 127))) << centre("cut").name().toStdString();
  rig.screenshots(w.get(), "bad-pictures");
  for (const char* path : {"/pictures/large.png", "/pictures/cut.jpg", "/pictures/whole.jpg"})
    EXPECT_EQ(rig.service.server().count(path), 1u) << path;
}

// Shows the shared views side by side with fixed inputs at their limits, checks the properties
// that depend on those inputs and keeps a picture of the whole.
TEST(ESimSharedViews, Gallery) {
  for (const char* style : {"classic", "rings"}) {
    MarketRig rig(style);
    rig.style = style;
    auto w = rig.show(R"(
    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
        Column {
            x: 20; y: 20; width: parent.width - 40; spacing: 14
            Row {
                spacing: 12
                ESimFlag { flag: "\u{1F1E9}\u{1F1EA}"; size: 36 }
                ESimRegionTile { symbol: "globe.asia.australia.fill"; tint: Qt.rgba(226/255, 120/255, 40/255, 1) }
                ESimRegionTile { symbol: "globe" }
                ESimStatusPill { text: "Active"; tint: Theme.green; anchors.verticalCenter: parent.verticalCenter }
                ESimStatusPill { text: "Expired"; tint: Theme.secondary; anchors.verticalCenter: parent.verticalCenter }
            }
            ESimUsageBar { objectName: "bar0"; width: parent.width; fractionLeft: 0 }
            ESimUsageBar { objectName: "bar1499"; width: parent.width; fractionLeft: 0.1499 }
            ESimUsageBar { objectName: "bar15"; width: parent.width; fractionLeft: 0.15 }
            ESimCopyRow { objectName: "copyBefore"; width: parent.width; label: "ICCID"; value: "8901000000000000001"; mono: true }
            ESimCopyRow { objectName: "copyAfter"; width: parent.width; label: "Activation code"; value: "LPA:1$smdp.example$<b>x</b>" }
            ESimPrimaryButton { objectName: "buttonOn"; width: parent.width; text: "Buy for $9" }
            ESimPrimaryButton { objectName: "buttonOff"; width: parent.width; text: "Buy for $9"; enabled: false }
            ESimPrimaryButton { objectName: "buttonDown"; width: parent.width; text: "Buy for $9"; down: true }
            ESimSkeletonRow { width: parent.width }
            Row {
                spacing: 12
                ESimCollectionCard { title: "Summer in Europe"; dates: "Jun 1 – Aug 31"; image: "" }
                ESimDestinationRow { width: 180; title: "Europe"; subtitle: "3 countries"; country: false; symbol: "globe.europe.africa.fill"; price: "$19"; tint: Qt.rgba(64/255, 120/255, 220/255, 1) }
            }
            ESimErrorState { width: parent.width; height: 160; message: "The catalogue is closed." }
        }
        Row {
            x: 20; y: parent.height - 220; spacing: 20
            ESimQR { objectName: "qr"; payload: "LPA:1$smdp.example$8901000000000000001"; side: 180 }
            ESimQR { objectName: "qrTooLong"; payload: "x".repeat(8000); side: 180 }
        }
    }
)", 1140);
    ASSERT_TRUE(w);
    // The fill: a 6 px dot at 0, orange below 0.15, the tint at 0.15.
    const auto fill = [&](const char* name) { return find<QQuickItem>(find<QQuickItem>(w.get(), name), "usageFill"); };
    // An empty bar still shows a dot, so its width is not the fraction times the bar's width,
    // which would be 0.
    EXPECT_EQ(fill("bar0")->width(), 6);
    // The warning colour is read from the empty bar, so the checks compare bars with each other
    // and do not fix a shade. 0.1499 and 0.15 lie on either side of the limit.
    const QColor orange = fill("bar0")->property("color").value<QColor>();
    EXPECT_EQ(fill("bar1499")->property("color").value<QColor>(), orange);
    EXPECT_NE(fill("bar15")->property("color").value<QColor>(), orange);
    // From 0.15 the width follows the fraction: the column is 520 - 40 = 480 wide, which gives a
    // fill of 72.
    EXPECT_NEAR(fill("bar15")->width(), 0.15 * find<QQuickItem>(w.get(), "bar15")->width(), 0.5);
    // Disabled at 45 % whatever the press; pressed at 85 % and smaller.
    EXPECT_DOUBLE_EQ(find<QQuickItem>(w.get(), "buttonOff")->opacity(), 0.45);
    // The scale is waited for because it may be reached through an animation; the opacity is read
    // after it.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "buttonDown")->scale() == 0.98; }));
    EXPECT_DOUBLE_EQ(find<QQuickItem>(w.get(), "buttonDown")->opacity(), 0.85);
    // Copy: the value on the clipboard, "Copied" until 1.5 s after the press.
    auto* after = find<QQuickItem>(w.get(), "copyAfter");
    ASSERT_TRUE(click(find<QQuickItem>(after, "copyRowButton")));
    // The clipboard must hold the exact value once, markup included, and nothing from the label.
    EXPECT_EQ(rig.clipboard->texts, std::vector<std::string>{"LPA:1$smdp.example$<b>x</b>"});
    EXPECT_EQ(find<QQuickItem>(after, "copyRowSymbol")->property("name").toString(), "checkmark");
    EXPECT_EQ(textOf(find<QQuickItem>(after, "copyRowValue")), "LPA:1$smdp.example$<b>x</b>");
    // The code reads back from what is drawn; a payload too long for a code shows the symbol.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "qr")->childItems().size() > 0 &&
                                     find<QQuickItem>(find<QQuickItem>(w.get(), "qr"), "qrImage")->property("status").toInt() == 1; }));
    // The code is ready, so the missing symbol must be hidden here and visible for the other
    // payload. Its 8000 characters are beyond a QR code's capacity, which is 2953 bytes at most.
    EXPECT_FALSE(find<QQuickItem>(find<QQuickItem>(w.get(), "qr"), "qrMissing")->isVisible());
    EXPECT_TRUE(find<QQuickItem>(find<QQuickItem>(w.get(), "qrTooLong"), "qrMissing")->isVisible());
    rig.screenshots(w.get(), "gallery");
    // The trailing newline is zbarimg's, which ends each code with a line break. Reading the drawn
    // pixels also covers size, contrast and margins, which a check of the payload alone would not.
    EXPECT_EQ(testing::decodeQR(w.get(), find<QQuickItem>(w.get(), "qr"), SARN_ZBARIMG), "LPA:1$smdp.example$8901000000000000001\n");
    // The symbol returns to the copy icon by itself. This comes last because the screenshots and
    // the decoding above may already have used up the 1.5 seconds; the check holds in either case.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(after, "copyRowSymbol")->property("name").toString() == "doc.on.doc"; }, 3s));
  }
}

}  // namespace
}  // namespace sarn::app
