// The rules page for real: offscreen, software renderer, over the fixture's settings store and a
// recording Guardian source. The settings window's protection tab, the page bound to a snapshot
// with and without categories, empty lists and a long host, in light and dark.
#include "guardian/guardian_rules_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>

#include <SarnVPNKit/guardian/message.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;

// Drives the protection rules page as a user would and checks what it shows, what it sends and
// what it stores. Each test builds a RulesRig, puts rules and categories in the settings store,
// then opens the settings window or shows the page alone and looks items up by object name. Clicks
// travel from the page to the recording source as text messages, and the source answers within the
// same call. Without a snapshot the lists come from the store; with one bound, its lists replace
// the store's.
constexpr const char* kGroup = "guardian";

// Records every message and answers at once with the snapshot it holds, if any.
class RecordingSource final : public GuardianSource {
 public:
  // Calls done before returning, so a test must set answer before the click that triggers the
  // message. An unset answer reaches the caller as no snapshot.
  void snapshot(std::string_view message, SnapshotDone done) override {
    messages.emplace_back(message);
    done(answer);
  }
  // Reports no notes and records nothing, so messages holds only what came through snapshot.
  void notes(NotesDone done) override { done(std::nullopt); }
  using GuardianSource::snapshot;

  std::vector<std::string> messages;
  std::optional<kit::GuardianSnapshot> answer;
};

// Sends one key click per char to the window, which passes it to the focused item. Give the field
// active focus first, and keep the text ASCII.
void type(QWindow* window, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(window, *c);
}

struct RulesRig {
  // The lambda reads source through this while the shell is being built. That works because source
  // has a default initialiser, which runs before the constructor body.
  explicit RulesRig(ShellFixture::Keys keys = {{"BrandProtectionName", "Shield+"}}) {
    shell = std::make_unique<ShellFixture>(std::move(keys), [this](AppContext::Parts& parts) {
      parts.guardianSource = source;
    });
  }
  // The window's QML runs in the shell's engine, so the window has to go before the shell does.
  ~RulesRig() {
    window.reset();
    shell.reset();
  }
  kit::SharedDefaults* store() { return shell->context().settings().store().get(); }
  // Replaces the whole "config" object. The text is pasted in unescaped, so it must itself be a
  // JSON object: "{}" gives {"protection":{"categories":{}}}.
  void setCategories(const char* json) {
    store()->setObject(kit::Object(std::string(R"({"protection":{"categories":)") + json + "}}"), "config");
  }
  // The page alone in a window of the shell's engine.
  void showPage() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      Window { width: 460; height: 640; GuardianRulesView { anchors.fill: parent } })");
    // ASSERT_TRUE returns from the enclosing function, so this helper must return void, and a
    // failure here ends showPage but not the test that called it.
    ASSERT_TRUE(window);
  }
  GuardianRulesState* state() {
    return qobject_cast<GuardianRulesState*>(find<QQuickItem>(window.get(), "guardianRules")->property("rulesState").value<QObject*>());
  }
  QQuickItem* item(const char* name) { return find<QQuickItem>(window.get(), name); }
  QString text(const char* name) { return item(name) ? item(name)->property("text").toString() : QString(); }
  // Gives the visible footer lines in child order. Children with no text property, such as layout
  // helpers, yield an invalid value and are skipped.
  QStringList footer() {
    QStringList out;
    auto* f = item("rulesFooter");
    if (!f) return out;
    for (auto* child : f->childItems())
      if (child->property("text").isValid() && child->isVisible()) out << child->property("text").toString();
    return out;
  }
  void shots(const std::string& name) { shell->saveLightAndDark(window.get(), kGroup, name); }

  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
};

TEST(GuardianRulesPage, TheSettingsTabShowsTheStoresListsAndTheConnectHint) {
  RulesRig rig;
  setUserRule(rig.store(), nullptr, "trusted.example", "allow");
  setUserRule(rig.store(), nullptr, "tracker.example", "deny");
  rig.setCategories(R"({"phishing":3,"malware":1})");
  // The mask has one bit per category value: 8 is 1 << 3, which turns off phishing (3) and leaves
  // malware (1, bit value 2) on.
  rig.store()->setInteger(8, kit::GuardianMessage::categoriesOffKey);
  rig.shell->scenes().openSettings();
  QQuickWindow* settings = rig.shell->scenes().settingsWindow();
  ASSERT_TRUE(settings && waitFor([&] { return settings->isExposed(); }));
  ASSERT_TRUE(click(find<QQuickItem>(settings, "tab.protection")));
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(settings, "guardianRules") != nullptr; }));
  EXPECT_EQ(find<QQuickItem>(settings, "placeholder.guardianRules"), nullptr);
  auto* page = find<QQuickItem>(settings, "guardianRules");
  EXPECT_EQ(page->property("offMask").toInt(), 8) << "the tab's stored mask";
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(settings, "host.tracker.example") != nullptr; }));
  EXPECT_NE(find<QQuickItem>(settings, "host.trusted.example"), nullptr);
  EXPECT_FALSE(find<QQuickItem>(settings, "category.phishing")->property("on").toBool());
  EXPECT_TRUE(find<QQuickItem>(settings, "category.malware")->property("on").toBool());
  auto* footer = find<QQuickItem>(settings, "rulesFooter");
  ASSERT_NE(footer, nullptr);
  QStringList lines;
  for (auto* child : footer->childItems())
    if (child->property("text").isValid()) lines << child->property("text").toString();
  // The source holds no snapshot here, so the connect hint comes first, ahead of the regional data
  // line.
  EXPECT_EQ(lines, (QStringList{"Changes apply the next time you connect.", "Regional data: not downloaded yet"}));
  saveScreenshot(settings, kGroup, "settings-tab-light");
  rig.shell->writeSetting("theme", "dark");
  // The theme reaches the window through the settings, so the dark shot waits until the appearance
  // reports it.
  ASSERT_TRUE(waitFor([&] { return rig.shell->context().appearance().dark(); }));
  saveScreenshot(settings, kGroup, "settings-tab-dark");

  // The protection switch writes the store and tells the tunnel; the hint stays.
  int switchPosts = 0;
  auto sub = rig.shell->context().guardianSwitchChanged().connect([&] { ++switchPosts; });
  ASSERT_TRUE(click(find<QQuickItem>(settings, "protectionSwitch")));
  ASSERT_TRUE(waitFor([&] { return !rig.source->messages.empty(); }));
  EXPECT_EQ(rig.source->messages.back(), "guardian-enabled:0");
  EXPECT_EQ(guardianEnabled(rig.store()), false);
  EXPECT_EQ(switchPosts, 1);
  EXPECT_FALSE(find<QQuickItem>(settings, "protectionSwitch")->property("on").toBool());
}

TEST(GuardianRulesPage, BoundToASnapshotWithAndWithoutCategories) {
  RulesRig rig;
  // rating_malicious has the value 0, which must count as a real category and not as a missing
  // one; its row is checked below.
  rig.setCategories(R"({"phishing":3,"malware":1,"rating_malicious":0})");
  setUserRule(rig.store(), nullptr, "from-store.example", "deny");
  rig.showPage();
  auto binding = std::make_shared<GuardianBinding>();
  kit::GuardianSnapshot snap;
  snap.allow = {"cdn.example.net"};
  snap.deny = {"ads.example.com",
               "a-very-long-host-name-of-a-tracking-service.with.many.labels.that-will-not-fit.example.org"};
  binding->set(snap);
  rig.state()->setBinding(binding);
  ASSERT_TRUE(waitFor([&] { return rig.item("host.ads.example.com") != nullptr; }));
  EXPECT_EQ(rig.item("host.from-store.example"), nullptr) << "the snapshot's lists win";
  EXPECT_EQ(rig.footer(), QStringList{"Regional data: not downloaded yet"}) << "no hint with a snapshot";
  EXPECT_NE(rig.item("category.rating_malicious"), nullptr);
  rig.shots("bound-categories");

  rig.setCategories("{}");
  // The categories come from the store and not from the snapshot, so the binding is ticked after
  // the write while its lists stay the same.
  binding->tick();
  ASSERT_TRUE(waitFor([&] { return rig.item("category.malware") == nullptr; }));
  rig.shots("bound-no-categories");

  // A click on a remove button clears that host, and the reply's lists show.
  kit::GuardianSnapshot after = snap;
  // Keeps only the long host, the second deny entry, so the reply no longer holds ads.example.com.
  after.deny = {snap.deny[1]};
  rig.source->answer = after;
  ASSERT_TRUE(click(rig.item("remove.ads.example.com")));
  ASSERT_TRUE(waitFor([&] { return rig.item("host.ads.example.com") == nullptr; }));
  // Comparing the whole list also proves that showing, binding and ticking the page sent no
  // message.
  EXPECT_EQ(rig.source->messages, std::vector<std::string>{"guardian-rule:clear:ads.example.com"});
}

TEST(GuardianRulesPage, EmptyListsAndTheAddRow) {
  RulesRig rig;
  rig.showPage();
  ASSERT_NE(rig.item("allowEmpty"), nullptr);
  EXPECT_EQ(rig.text("allowEmpty"), "Sites you allow from the timeline appear here.");
  auto* add = rig.item("addButton");
  auto* field = rig.item("addField");
  ASSERT_TRUE(add && field);
  EXPECT_FALSE(add->isEnabled());
  rig.shots("empty");

  // Blanks keep the button disabled; Return adds nothing.
  field->forceActiveFocus();
  type(rig.window.get(), "   ");
  EXPECT_FALSE(add->isEnabled());
  // The three blanks are still in the field, so it now holds "   Ads.Example.COM ". The message
  // and the stored rule below must read "ads.example.com", trimmed and in lower case.
  type(rig.window.get(), "Ads.Example.COM ");
  ASSERT_TRUE(waitFor([&] { return add->isEnabled(); }));
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  EXPECT_TRUE(rig.source->messages.empty());
  ASSERT_TRUE(click(add));
  // The source answers with no snapshot, so this row can only come from the rule written to the
  // store.
  ASSERT_TRUE(waitFor([&] { return rig.item("host.ads.example.com") != nullptr; }));
  EXPECT_EQ(rig.source->messages, std::vector<std::string>{"guardian-rule:deny:ads.example.com"});
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_EQ(userRules(rig.store()).deny, std::vector<std::string>{"ads.example.com"});
  EXPECT_FALSE(add->isEnabled());
}

}  // namespace
}  // namespace sarn::app
