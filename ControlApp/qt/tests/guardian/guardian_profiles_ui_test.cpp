// The Profiles page for real: offscreen, software renderer, over the fixture's store and a tunnel
// stub whose answers the test releases. A full catalogue, none at all, a busy row, a message row,
// the extra ad lists page and deleting custom lists, in light and dark.
#include "guardian/guardian_profiles_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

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
  void snapshot(std::string_view, SnapshotDone done) override { done(std::nullopt); }
  void notes(NotesDone done) override { done(std::nullopt); }
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) override {
    messages.emplace_back(message);
    if (hold) held.push_back(std::move(done));
    else done(std::nullopt);
  }
  bool hold = false;
  std::vector<std::string> messages;
  std::vector<std::function<void(std::optional<Bytes>)>> held;
};

kit::GuardianProfile profile(std::string id, std::string name, std::string kind, std::int64_t entries) {
  kit::GuardianProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.entries = entries;
  return p;
}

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
    Store::setEnabled({"ads", "tor", "country:de", "country:fr", "region:eu"});
  }
  void showPage() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      Window { width: 460; height: 760; GuardianProfilesView { anchors.fill: parent } })");
    ASSERT_TRUE(window);
  }
  GuardianProfilesState* state() {
    auto* page = item("guardianProfiles");
    return page ? qobject_cast<GuardianProfilesState*>(page->property("profilesState").value<QObject*>()) : nullptr;
  }
  QQuickItem* item(const QString& name) { return find<QQuickItem>(window.get(), name.toUtf8().constData()); }
  QString text(const QString& name) { return item(name) ? item(name)->property("text").toString() : QString(); }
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
  const auto first = Store::addCustom("Work blocks", {"a.example"});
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
  rig.tunnel->messages.clear();
  ASSERT_TRUE(click(rig.item("switch.malware")));
  ASSERT_TRUE(waitFor([&] { return rig.item("busy.malware") && rig.item("busy.malware")->opacity() == 1; }));
  EXPECT_FALSE(rig.item("switch.malware")->isEnabled());
  EXPECT_FALSE(rig.item("switch.malware")->property("on").toBool()) << "not switched ahead of the store";
  EXPECT_TRUE(rig.item("switch.tor")->isEnabled());
  EXPECT_EQ(rig.item("busy.tor")->opacity(), 0);
  rig.shots("profiles-busy");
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
  QVariantList headers;
  for (const auto& r : rig.state()->rows())
    if (r.toMap()["kind"] == "header") headers.push_back(r.toMap()["text"]);
  EXPECT_EQ(headers, (QVariantList{"Lists", "Your lists"}));
  rig.shots("profiles-empty");
}

TEST(GuardianProfilesPage, DeletingCustomListsRemovesExactlyThose) {
  ProfilesRig rig;
  std::vector<std::string> ids;
  for (const char* name : {"First", "Second", "Third", "Fourth"}) ids.push_back(Store::addCustom(name, {"a.example"}).id);
  rig.showPage();
  const auto row = [&](std::size_t i) { return rig.item("profile." + QString::fromStdString(ids[i])); };
  ASSERT_TRUE(waitFor([&] { return row(3) != nullptr; }));
  rig.tunnel->messages.clear();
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
  std::vector<std::string> left;
  for (const auto& p : Store::custom()) left.push_back(p.id);
  EXPECT_EQ(left, std::vector<std::string>{ids[1]});
}

}  // namespace
}  // namespace sarn::app
