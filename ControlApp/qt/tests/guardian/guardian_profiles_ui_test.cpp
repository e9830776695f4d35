// The Profiles page and the pages it opens for real: offscreen, software renderer, over the
// fixture's store and a tunnel stub whose answers the test releases. A full catalogue, none at
// all, a busy row, a message row, the extra ad lists page, deleting custom lists; countries and
// regions with chips and searches; the custom list page empty, filled, importing from a loopback
// server, with its error line, and saved. Light and dark.
#include "guardian/guardian_places_state.hpp"
#include "guardian/guardian_profiles_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>
#include <platform/testing/web_server.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <atomic>
#include <fstream>
#include <thread>

namespace sarn::app {
namespace {

using Store = kit::GuardianProfileStore;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::layoutFaults;
using testing::saveScreenshot;
using testing::waitFor;

constexpr const char* kGroup = "guardian";

// The tunnel: down, answering at once, unless `hold` keeps the answers for the test to release.
class TunnelStub final : public GuardianSource {
 public:
  // Snapshot and notes answer "nothing" at once, even when `hold` is set; only raw() can be held
  // back.
  void snapshot(std::string_view, SnapshotDone done) override { done(std::nullopt); }
  void notes(NotesDone done) override { done(std::nullopt); }
  // The message is recorded before it is answered, so a test can check what was asked while the
  // answer is still held. `hold` is read on each call: clearing it later does not release
  // callbacks already in `held`, which the test must call itself.
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) override {
    messages.emplace_back(message);
    if (hold) held.push_back(std::move(done));
    else done(std::nullopt);
  }
  bool hold = false;
  std::vector<std::string> messages;
  std::vector<std::function<void(std::optional<Bytes>)>> held;
};

// The kind picks the unit in the row's label and the entry count is grouped by thousands: 1234567
// "domains" reads "1,234,567 sites", and 1432 "ranges" reads "1,432 address ranges".
kit::GuardianProfile profile(std::string id, std::string name, std::string kind, std::int64_t entries) {
  kit::GuardianProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.entries = entries;
  return p;
}

// `tunnel` has a default initializer, so it is already set when the constructor body builds the
// shell and hands the stub to the context's parts. The destructor drops the window before the
// shell that created it.
struct ProfilesRig {
  ProfilesRig() {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [this](AppContext::Parts& parts) {
      parts.guardianSource = tunnel;
    });
  }
  ~ProfilesRig() {
    window.reset();
    shell.reset();
  }
  // The id decides where an entry appears: "ads:" entries on the extra ad lists page, "country:"
  // and "region:" entries on the places page, the others on the main page. "void" has a kind the
  // page does not show. The store is reached through static calls, so tests call this before
  // showPage() for the page to find the catalogue when it opens.
  void fullCatalogue() {
    Store::setCatalogue(kit::GuardianProfileCatalogue{
        {profile("ads", "Ads & trackers", "domains", 154321), profile("ads:social", "Social widgets", "domains", 2100),
         profile("ads:cookies", "Cookie banners", "domains", 19876),
         profile("malware", "Malware and phishing", "domains", 1234567),
         profile("crypto", "Cryptocurrency miners, browser-based mining scripts and related tracking endpoints",
                 "domains", 3456),
         profile("tor", "Tor exit relays", "ranges", 1432), profile("country:de", "Germany", "ranges", 12345),
         profile("country:fr", "France", "ranges", 9000), profile("region:eu", "European Union", "ranges", 80000),
         profile("void", "Nothing", "space", 0)},
        {}});
    // Germany is listed before France here, while the summary is expected as "European Union,
    // France, Germany", so the page's order cannot simply be this one.
    Store::setEnabled({"ads", "tor", "country:de", "country:fr", "region:eu"});
  }
  void showPage() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      Window { width: 460; height: 760; GuardianProfilesView { anchors.fill: parent } })");
    ASSERT_TRUE(window);
  }
  // Null while the page has not been created, so a caller has to wait for the page first.
  GuardianProfilesState* state() {
    auto* page = item("guardianProfiles");
    return page ? qobject_cast<GuardianProfilesState*>(page->property("profilesState").value<QObject*>()) : nullptr;
  }
  QQuickItem* item(const QString& name) { return find<QQuickItem>(window.get(), name.toUtf8().constData()); }
  // A missing item gives an empty string, which lets a wait poll the text before the item exists.
  // Where absence itself matters, the tests ask item() for null instead.
  QString text(const QString& name) { return item(name) ? item(name)->property("text").toString() : QString(); }
  // Each layout fault is added as a failure of its own, so one run lists them all and the test
  // still goes on.
  void shots(const std::string& name) {
    shell->saveLightAndDark(window.get(), kGroup, name);
    for (const auto& fault : layoutFaults(window->contentItem())) ADD_FAILURE() << name << ": " << fault;
  }

  std::shared_ptr<TunnelStub> tunnel = std::make_shared<TunnelStub>();
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
};

TEST(GuardianProfilesPage, AFullCatalogueABusyRowAndAMessage) {
  ProfilesRig rig;
  rig.fullCatalogue();
  // The store makes up the id of a custom list, so the test keeps the returned profile to build
  // the name of its row.
  const auto first = Store::addCustom("Work blocks", {"a.example"}).value();
  rig.showPage();
  ASSERT_TRUE(waitFor([&] { return rig.item("profile.malware") != nullptr; }));
  EXPECT_EQ(rig.tunnel->messages, std::vector<std::string>{"guardian-flows"}) << "refreshed as it shows";
  EXPECT_EQ(rig.text("placesSummary"), "European Union, France, Germany") << "regions first";
  EXPECT_EQ(rig.text("label.malware"), "Malware and phishing \u00B7 1,234,567 sites");
  EXPECT_EQ(rig.text("label.tor"), "Tor exit relays \u00B7 1,432 address ranges");
  EXPECT_TRUE(rig.item("switch.ads")->property("on").toBool());
  EXPECT_NE(rig.item("link.moreAds"), nullptr);
  EXPECT_NE(rig.item("profile." + QString::fromStdString(first.id)), nullptr);
  EXPECT_EQ(rig.item("profile.ads:social"), nullptr) << "extra ad lists only on their page";
  EXPECT_EQ(rig.item("profile.void"), nullptr);
  rig.shots("profiles-full");

  // A list without its body: busy while the tunnel is asked, then the message under its row only.
  rig.tunnel->hold = true;
  // The answers are held and the record emptied before the click; otherwise the stub would answer
  // within the request and the busy state could not be seen.
  rig.tunnel->messages.clear();
  ASSERT_TRUE(click(rig.item("switch.malware")));
  // The busy mark exists in idle rows too, with opacity 0, as the check on "busy.tor" below shows.
  // Its opacity, not its presence, tells that the row is busy.
  ASSERT_TRUE(waitFor([&] { return rig.item("busy.malware") && rig.item("busy.malware")->opacity() == 1; }));
  EXPECT_FALSE(rig.item("switch.malware")->isEnabled());
  EXPECT_FALSE(rig.item("switch.malware")->property("on").toBool()) << "not switched ahead of the store";
  EXPECT_TRUE(rig.item("switch.tor")->isEnabled());
  EXPECT_EQ(rig.item("busy.tor")->opacity(), 0);
  rig.shots("profiles-busy");
  // Asserted because the next line indexes the callback. One held request means the click asked
  // the tunnel once; answering it with nothing plays a tunnel that is down.
  ASSERT_EQ(rig.tunnel->held.size(), 1u);
  rig.tunnel->held[0](std::nullopt);
  ASSERT_TRUE(waitFor([&] { return rig.item("message.malware") && rig.item("message.malware")->isVisible(); }));
  EXPECT_EQ(rig.text("message.malware"), "Connect to download this list.");
  EXPECT_FALSE(rig.item("message.tor")->isVisible());
  EXPECT_TRUE(rig.item("switch.malware")->isEnabled());
  EXPECT_FALSE(Store::enabled().contains("malware"));
  rig.shots("profiles-message");

  // The extra ad lists page shares the state; coming back refreshes.
  rig.tunnel->hold = false;
  rig.tunnel->messages.clear();
  ASSERT_TRUE(click(rig.item("link.moreAds")));
  ASSERT_TRUE(waitFor([&] { return rig.item("profile.ads:cookies") != nullptr; }));
  EXPECT_EQ(rig.text("title"), "More ad lists");
  EXPECT_EQ(rig.text("label.ads:social"), "Social widgets \u00B7 2,100 sites");
  rig.shots("more-ads");
  // Checked before going back, because the return to the main page sends a refresh of its own into
  // the same record.
  EXPECT_TRUE(rig.tunnel->messages.empty()) << "the sub-page refreshes nothing";
  ASSERT_TRUE(click(rig.item("back")));
  ASSERT_TRUE(waitFor([&] { return rig.text("title") == "Profiles"; }));
  EXPECT_EQ(rig.tunnel->messages, std::vector<std::string>{"guardian-flows"}) << "refreshed on coming back";
}

TEST(GuardianProfilesPage, NoCatalogueShowsTheEmptySections) {
  ProfilesRig rig;
  rig.showPage();
  ASSERT_TRUE(waitFor([&] { return rig.item("placesSummary") != nullptr; }));
  EXPECT_EQ(rig.text("placesSummary"), "None selected");
  EXPECT_EQ(rig.item("profile.ads"), nullptr) << "no ad section";
  EXPECT_NE(rig.item("link.customList"), nullptr);
  // The headers are read from the state's row model, so the exact comparison also shows that no
  // header of an ad section is left over an empty list.
  QVariantList headers;
  for (const auto& r : rig.state()->rows())
    if (r.toMap()["kind"] == "header") headers.push_back(r.toMap()["text"]);
  EXPECT_EQ(headers, (QVariantList{"Lists", "Your lists"}));
  rig.shots("profiles-empty");
}

TEST(GuardianProfilesPage, DeletingCustomListsRemovesExactlyThose) {
  ProfilesRig rig;
  std::vector<std::string> ids;
  for (const char* name : {"First", "Second", "Third", "Fourth"}) ids.push_back(Store::addCustom(name, {"a.example"})->id);
  rig.showPage();
  // Looks the row up anew on each call, since a row's item may be destroyed when the list changes
  // and a kept pointer would dangle.
  const auto row = [&](std::size_t i) { return rig.item("profile." + QString::fromStdString(ids[i])); };
  ASSERT_TRUE(waitFor([&] { return row(3) != nullptr; }));
  rig.tunnel->messages.clear();
  // The indexes mean places in the list before anything is deleted: 2 is Third and 0 is First. If
  // 0 were removed first and 2 then applied to the shortened list, Fourth would go instead of
  // Third. Each deleted list sends a sync of its own, hence two messages.
  QMetaObject::invokeMethod(rig.state(), "deleteCustom", Q_ARG(QVariantList, (QVariantList{2, 0})));
  ASSERT_TRUE(waitFor([&] { return row(0) == nullptr && row(2) == nullptr; }));
  EXPECT_NE(row(1), nullptr);
  EXPECT_NE(row(3), nullptr);
  EXPECT_EQ(rig.tunnel->messages, (std::vector<std::string>{"guardian-profiles-sync", "guardian-profiles-sync"}));

  // The Delete key on a focused custom row.
  row(3)->forceActiveFocus();
  QTest::keyClick(rig.window.get(), Qt::Key_Delete);
  ASSERT_TRUE(waitFor([&] { return row(3) == nullptr; }));
  EXPECT_NE(row(1), nullptr);
  // The rows only show what the page believes; the store itself must hold just Second.
  std::vector<std::string> left;
  for (const auto& p : Store::custom()) left.push_back(p.id);
  EXPECT_EQ(left, std::vector<std::string>{ids[1]});
}

TEST(GuardianPlacesPage, ChipsSearchesAndTheRegions) {
  ProfilesRig rig;
  rig.fullCatalogue();
  // Opening an output file does not create its folder, so the store's directory is asked for
  // before the map is written into it.
  Store::directory(true);
  std::ofstream(rig.shell->sharedDirectory() / "guardian-profiles" / "geo.plain") << "SSGEO1 test map";
  rig.showPage();
  ASSERT_TRUE(waitFor([&] { return rig.item("placesLink") != nullptr; }));
  ASSERT_TRUE(click(rig.item("placesLink")));
  ASSERT_TRUE(waitFor([&] { return rig.item("guardianPlaces") != nullptr && rig.item("chips") != nullptr; }));
  auto* places = qobject_cast<GuardianPlacesState*>(rig.item("guardianPlaces")->property("placesState").value<QObject*>());
  ASSERT_NE(places, nullptr);
  EXPECT_EQ(rig.text("title"), "Countries & regions");
  EXPECT_NE(rig.item("chip.region:eu"), nullptr);
  EXPECT_NE(rig.item("check.country:de"), nullptr);
  EXPECT_TRUE(rig.item("check.country:de")->isVisible());
  EXPECT_EQ(rig.text("detail.region:eu"), "80,000 address ranges");
  rig.shots("places-chips");

  // "Germany" does not contain "de", so the match cannot come from the name shown; the code in
  // "country:de" does contain it.
  places->setQuery("de");
  ASSERT_TRUE(waitFor([&] { return rig.item("country.country:fr") == nullptr; }));
  EXPECT_NE(rig.item("country.country:de"), nullptr);
  EXPECT_EQ(rig.item("region.region:eu"), nullptr) << "no Regions section while searching";
  rig.shots("places-query-de");

  // Blanks count in two ways: they filter out no country, so France is back, yet the field is not
  // empty, so the Regions section stays hidden.
  places->setQuery("   ");
  ASSERT_TRUE(waitFor([&] { return rig.item("country.country:fr") != nullptr; }));
  EXPECT_EQ(rig.item("region.region:eu"), nullptr) << "blanks hide the Regions section";
  rig.shots("places-blanks");

  // A chip switches its place off; the last one gone, the chips go.
  places->setQuery("");
  // Each chip is looked up again by name and its disappearance awaited before the next click,
  // because switching a place off changes the row of chips. After the third, the container still
  // exists but is no longer visible.
  for (const char* id : {"chip.region:eu", "chip.country:fr", "chip.country:de"}) {
    ASSERT_TRUE(waitFor([&] { return rig.item(id) != nullptr; }));
    ASSERT_TRUE(click(rig.item(id)));
    ASSERT_TRUE(waitFor([&] { return rig.item(id) == nullptr; }));
  }
  EXPECT_FALSE(rig.item("chips")->isVisible());
  EXPECT_FALSE(Store::enabled().contains("country:de"));
  ASSERT_TRUE(click(rig.item("country.country:fr")));
  ASSERT_TRUE(waitFor([&] { return rig.item("chip.country:fr") != nullptr; }));
  ASSERT_TRUE(click(rig.item("back")));
  ASSERT_TRUE(waitFor([&] { return rig.text("placesSummary") == "France"; }));
}

// Holds "/slow" until released; "/missing" is a 404.
struct ListServer {
  ListServer() {
    web.routes().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread, which is why the flag is atomic. The loop ends after
      // 1000 waits of 10 ms, about 10 seconds, even if no one releases it.
      for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("slow.example\n", "text/plain");
    });
    web.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    web.start();
  }
  // Releases a handler that still waits, so a test that stops early does not hold up the server's
  // shutdown. `web` is declared after the flag and therefore destroyed before it, so a running
  // handler can still read it.
  ~ListServer() { released = true; }
  std::atomic<bool> released{false};
  platform::testing::TestWebServer<httplib::Server> web;
};

TEST(GuardianCustomListPage, EmptyFilledImportingFailedAndSaved) {
  ProfilesRig rig;
  ListServer server;
  rig.showPage();
  ASSERT_TRUE(waitFor([&] { return rig.item("link.customList") != nullptr; }));
  ASSERT_TRUE(click(rig.item("link.customList")));
  ASSERT_TRUE(waitFor([&] { return rig.item("guardianCustomList") != nullptr; }));
  auto* list = qobject_cast<GuardianCustomListState*>(rig.item("guardianCustomList")->property("listState").value<QObject*>());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(rig.text("countLine"), "0 domains. Hosts files and one domain per line both work; up to 20,000 are kept.");
  EXPECT_FALSE(rig.item("barAction")->isEnabled());
  EXPECT_EQ(rig.text("barAction"), "Save");
  EXPECT_FALSE(rig.item("importButton")->isEnabled());
  rig.shots("custom-empty");

  // Pasted into the editor.
  rig.item("editor")->setProperty("text", "# my list\n0.0.0.0 ads.example\n127.0.0.1 ads.example\ntracker.example\n");
  ASSERT_TRUE(waitFor([&] { return rig.text("countLine").startsWith("2 domains."); }));
  EXPECT_EQ(rig.item("editor")->property("text").toString(), list->text());
  EXPECT_TRUE(rig.item("barAction")->isEnabled());
  rig.shots("custom-filled");

  // Setting the address on the state enables the button through its binding, so the test waits for
  // that before it clicks. The held "/slow" answer then keeps the import running long enough for
  // the screenshot.
  list->setUrl(QString::fromStdString(server.web.base() + "/slow"));
  ASSERT_TRUE(waitFor([&] { return rig.item("importButton")->isEnabled(); }));
  ASSERT_TRUE(click(rig.item("importButton")));
  ASSERT_TRUE(waitFor([&] { return list->importing(); }));
  rig.shots("custom-importing");
  server.released = true;
  ASSERT_TRUE(waitFor([&] { return !list->importing(); }));
  ASSERT_TRUE(waitFor([&] { return rig.text("countLine").startsWith("1 domains."); }));
  // An import replaces the text instead of adding to it: the two pasted domains are gone. The
  // name, which the test had not set, is taken from the host of the address.
  EXPECT_EQ(rig.item("editor")->property("text").toString(), "slow.example\n");
  EXPECT_EQ(list->name(), "127.0.0.1");

  list->setUrl(QString::fromStdString(server.web.base() + "/missing"));
  ASSERT_TRUE(click(rig.item("importButton")));
  ASSERT_TRUE(waitFor([&] { return rig.item("importError") && rig.item("importError")->isVisible(); }));
  EXPECT_EQ(rig.text("importError"), "That address could not be read. Check it and try again.");
  EXPECT_EQ(list->text(), "slow.example\n") << "the text kept";
  rig.shots("custom-error");

  list->setName("  \t ");
  rig.tunnel->messages.clear();
  ASSERT_TRUE(click(rig.item("barAction")));
  ASSERT_TRUE(waitFor([&] { return rig.text("title") == "Profiles"; }));
  const auto lists = Store::custom();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].name, "Custom list");
  // Only the first message is compared, since returning to the Profiles page also refreshes and
  // may add others after the sync.
  EXPECT_EQ(rig.tunnel->messages.front(), "guardian-profiles-sync");
  const QString id = QString::fromStdString(lists[0].id);
  ASSERT_TRUE(waitFor([&] { return rig.item("switch." + id) != nullptr; }));
  EXPECT_TRUE(rig.item("switch." + id)->property("on").toBool()) << "saved switched on";
}

}  // namespace
}  // namespace sarn::app
