// The Guardian panel for real: offscreen, software renderer, over the context's first-party-
// filtered live source on the in-memory VPN service (answering Guardian messages from fixture
// files and recording them), a score cache in the fixture's shared directory, the live Guardian
// centre over a refusal-log double, and the scan sent through the live source to a scripted HTTP
// client whose requests wait until the test runs them; on manual time. The card tunnel down, on,
// off by the stored switch and with header and description apart; the header without a report,
// scanning, with an error and with a last scan; the confirmation with 100 hosts; the report with
// four sections and an error, Block, and Rescan off while disconnected; light and dark.
#include "guardian/guardian_panel_state.hpp"
#include "guardian_live_rig.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/guardian/guardian_report_store.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <deque>
#include <fstream>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;
using testing::find;

constexpr const char* kGroup = "guardian";

// Answers each scan request with the next scripted result.
class ScriptedHttp final : public platform::HttpClient {
 public:
  mutable std::deque<platform::HttpResult> results;
  mutable std::vector<std::string> bodies;
  platform::HttpResult perform(const platform::HttpRequest& request) const override {
    bodies.push_back(request.body.value_or(""));
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }
};

platform::HttpResult reply(long status, std::string body = "{}") {
  platform::HttpResult r;
  r.response = platform::HttpResponse{.status = status, .headers = {}, .body = std::move(body), .truncated = false};
  return r;
}

kit::GuardianFlow flow(std::string host, std::int64_t down, std::string cc = "US") {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.bytesDown = down;
  f.bytesUp = down / 10;
  f.portBytes = {{443, down + down / 10}};
  f.connections = 2;
  f.lastSecsAgo = 600;
  f.cc = std::move(cc);
  return f;
}

kit::GuardianScanReport::Item item(std::string host, std::string verdict, std::optional<std::string> label,
                                   std::vector<std::string> insights = {}) {
  kit::GuardianScanReport::Item i;
  i.host = std::move(host);
  i.verdict = std::move(verdict);
  i.label = std::move(label);
  i.insights = std::move(insights);
  return i;
}

// The scan's side: the blocking queue holds each request until the test runs it, and the HTTP
// client answers it from a script.
struct ScanHold {
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  std::vector<std::function<void()>> held;
  GuardianSourceServices services() {
    GuardianSourceServices s;
    s.queue = [this](std::function<void()> job) { held.push_back(std::move(job)); };
    s.http = http;
    return s;
  }
  // Runs the scan requests that wait, as the blocking queue would.
  void runHeld() {
    auto jobs = std::move(held);
    held.clear();
    for (auto& j : jobs) j();
  }
};

struct PanelRig : ScanHold, testing::GuardianLiveRig {
  explicit PanelRig(bool connected = true)
      : GuardianLiveRig({.connected = connected, .source = services(), .refusedToday = 7, .liveCenter = true}) {}
  void writeSnapshot(const kit::GuardianSnapshot& s) {
    std::ofstream(fixtures / "guardian-get", std::ios::trunc) << s.toJSON().dump();
  }
  void show() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      import SarnVPN.Style
      Window {
        width: 620; height: 860
        color: Theme.pageBackground
        GuardianPanel { anchors.fill: parent; inline: true }
      })");
    ASSERT_TRUE(window);
  }
  GuardianPanelState* state() {
    auto* panel = find<QQuickItem>(window.get(), "guardianPanel");
    return panel ? qobject_cast<GuardianPanelState*>(panel->property("panelState").value<QObject*>()) : nullptr;
  }
  // Over a modal sheet the page's texts lie under the sheet's: only the page alone is checked.
  void screenshots(const std::string& name, bool sheetOpen = false) {
    GuardianLiveRig::screenshots(kGroup, name);
    if (!sheetOpen) {
      EXPECT_EQ(testing::layoutFaults(window->contentItem()), std::vector<std::string>{}) << name;
    }
  }
};

kit::GuardianSnapshot enabledSnapshot(bool enabled) {
  kit::GuardianSnapshot s;
  s.enabled = enabled;
  return s;
}

TEST(GuardianPanel, TunnelDownCard) {
  PanelRig rig(false);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->header().value("status") == "offline"; }));
  EXPECT_EQ(rig.text("cardOffTitle"), "Shield+");
  EXPECT_EQ(rig.text("offPill"), "Off");
  EXPECT_EQ(rig.text("cardDescription"), "Connect to turn Shield+ on");
  EXPECT_FALSE(rig.shown("cardChecked"));
  EXPECT_FALSE(rig.shown("cardBlocked"));
  EXPECT_EQ(rig.text("countLine"), QString::fromUtf8("Since connect \u00B7 0 destinations"));
  EXPECT_EQ(rig.text("statusText"), "Scanning works while you're connected.");
  auto* scan = find<QQuickItem>(rig.window.get(), "scanButton");
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->isEnabled());
  EXPECT_DOUBLE_EQ(scan->opacity(), 0.5);
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "clearButton")->isEnabled());
  rig.screenshots("panel-down");
}

TEST(GuardianPanel, CardFollowsTheStoredSwitchAndTheSnapshot) {
  PanelRig rig;
  rig.writeSnapshot(enabledSnapshot(true));
  rig.writeFlows(kit::GuardianFlows{600, {flow("a.example", 5000), flow("b.example", 3000)}});
  auto store = rig.shell->context().settings().store();
  store->setBool(false, kit::GuardianMessage::enabledKey);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.text("cardDescription").startsWith("Known malware"); }));
  EXPECT_EQ(rig.text("cardDescription"),
            "Known malware, phishing and hijacked hosts are refused before they reach this computer.");
  EXPECT_TRUE(rig.shown("offPill"));
  EXPECT_FALSE(rig.shown("cardChecked"));
  rig.screenshots("panel-switch-off");

  // The snapshot says off, the stored switch is gone (on): the header and the description differ.
  rig.writeSnapshot(enabledSnapshot(false));
  store->setObject(std::nullopt, kit::GuardianMessage::enabledKey);
  rig.shell->context().guardianSwitchChanged().notify();
  ASSERT_TRUE(rig.until([&] { return rig.shown("cardTitle"); }));
  EXPECT_EQ(rig.text("cardTitle"), QString::fromUtf8("Shield+ \u00B7 On"));
  EXPECT_EQ(rig.text("cardBlocked"), "7 blocked today");
  EXPECT_EQ(rig.text("cardDescription"), "Protection is off. Turn it on in Rules.");
  EXPECT_EQ(rig.text("cardChecked"), "Checked 0 destinations");
  rig.screenshots("panel-mismatch");
}

TEST(GuardianPanel, HeaderScanConfirmationReportAndBlock) {
  PanelRig rig;
  rig.writeSnapshot(enabledSnapshot(true));
  kit::GuardianFlows report{600, {}};
  for (int i = 0; i < 150; ++i)
    report.flows.push_back(flow("edge" + std::to_string(i) + ".cdn.example", 900000 - i * 1000, i % 2 ? "DE" : "US"));
  rig.writeFlows(report);
  kit::GuardianScoreCache cache;
  cache.feedDate = "2026-12-14";
  for (int i = 0; i < 12; ++i) {
    kit::GuardianScore s;
    s.host = "edge" + std::to_string(i) + ".cdn.example";
    s.verdict = "clear";
    s.expires = platform::Date::now().adding(3600);
    s.used = platform::Date::now();
    cache.entries.emplace(s.host, s);
  }
  rig.writeScores(cache);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->card().value("on").toBool(); }));
  auto* st = rig.state();
  ASSERT_TRUE(rig.until([&] { return rig.text("countLine") == QString::fromUtf8("Since connect \u00B7 150 destinations"); }));
  EXPECT_EQ(rig.text("cardTitle"), QString::fromUtf8("Shield+ \u00B7 On"));
  EXPECT_EQ(rig.text("cardChecked"), QString::fromUtf8("Checked 12 destinations \u00B7 list from Dec 14, 2026"));
  EXPECT_FALSE(rig.shown("statusLine"));
  EXPECT_FALSE(rig.shown("lastScanLink"));
  EXPECT_TRUE(find<QQuickItem>(rig.window.get(), "clearButton")->isEnabled());
  rig.screenshots("panel-on");

  // The live loop: nothing before 5 seconds, then one pass.
  const auto flowsAsked = rig.vpn->messageCount("guardian-flows");
  rig.queue->advance(4900ms);
  EXPECT_EQ(rig.vpn->messageCount("guardian-flows"), flowsAsked);
  rig.queue->advance(100ms);
  EXPECT_EQ(rig.vpn->messageCount("guardian-flows"), flowsAsked + 1);

  // Scan asks first, with the hosts it would send.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "scanButton")));
  ASSERT_TRUE(rig.until([&] { return st->confirmHosts().size() == 100; }));
  EXPECT_EQ(rig.text("confirmSends"), "The scan sends these 100 addresses and your device id.");
  rig.screenshots("panel-confirm", true);

  // Send: the sheet closes, the scan waits for its answer.
  rig.http->results.push_back(reply(429));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "confirmSend")));
  ASSERT_TRUE(rig.until([&] { return !st->confirming() && rig.text("scanLabel") == QString::fromUtf8("Scanning\u2026"); }));
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "scanButton")->isEnabled());
  rig.screenshots("panel-scanning");
  rig.runHeld();
  ASSERT_TRUE(rig.until([&] { return rig.shown("statusLine"); }));
  EXPECT_EQ(rig.text("statusText"), "You've reached today's scan limit. Try again tomorrow.");
  rig.screenshots("panel-error");

  // A scan that succeeds opens its report by itself.
  kit::GuardianScanReport scanReport;
  scanReport.summary = {12, 2, 1, 7, 2};
  scanReport.items = {item("cdn.example", "known", std::nullopt, {"Content delivery for many sites"}),
                      item("bad.tracker.example", "blocked", "Known phishing", {"Seen in 40 phishing campaigns"}),
                      item("<b>odd</b>.example", "weird", std::nullopt),
                      item("odd.host.example", "suspicious", "Newly registered", {"", "later insight"}),
                      item("worse.example", "blocked", "Malware host")};
  rig.http->results.push_back(reply(200, scanReport.toJSON().dump()));
  st->setConfirming(true);
  ASSERT_TRUE(rig.until([&] { return rig.shown("confirmSend"); }));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "confirmSend")));
  ASSERT_TRUE(rig.until([&] { return !rig.held.empty(); }));
  rig.runHeld();
  ASSERT_TRUE(rig.until([&] { return rig.shown("scanReport") && rig.shown("reportItem.worse.example"); }));
  EXPECT_EQ(rig.text("summaryLine"),
            QString::fromUtf8("12 destinations \u00B7 2 flagged \u00B7 1 suspicious \u00B7 7 known services"));
  EXPECT_EQ(rig.text("panelTitle"), "Scan report");
  for (const char* section : {"section.Flagged", "section.Suspicious", "section.Known services", "section.No record"})
    EXPECT_TRUE(rig.shown(section)) << section;
  EXPECT_FALSE(rig.shown("block.cdn.example")) << "a known destination has no Block";

  // A rescan that fails keeps the report, with the error under the summary.
  rig.http->results.push_back(reply(503));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "rescanButton")));
  ASSERT_TRUE(rig.until([&] { return rig.shown("confirmSend"); }));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "confirmSend")));
  ASSERT_TRUE(rig.until([&] { return !rig.held.empty(); }));
  rig.runHeld();
  ASSERT_TRUE(rig.until([&] { return rig.shown("reportError"); }));
  EXPECT_TRUE(rig.shown("reportItem.worse.example"));
  rig.screenshots("panel-report");

  // Block: stored and sent; "Blocked" once the tunnel's snapshot lists the host.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "block.worse.example")));
  ASSERT_TRUE(rig.until([&] { return rig.vpn->messageCount("guardian-rule:deny:worse.example") == 1; }));
  auto denied = enabledSnapshot(true);
  denied.deny = {"worse.example"};
  rig.writeSnapshot(denied);
  rig.queue->advance(5s);
  ASSERT_TRUE(rig.until([&] { return rig.shown("blocked.worse.example"); }));
  EXPECT_TRUE(rig.shown("block.bad.tracker.example"));

  // Back: the link to the last scan stays.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "reportBack")));
  ASSERT_TRUE(rig.until([&] { return !st->openReport() && rig.shown("lastScanLink"); }));
  EXPECT_EQ(rig.text("scannedAgo").left(8), "Scanned ");

  // Disconnected: the report's Rescan is off, with its hint.
  rig.setConnected(false);
  rig.queue->advance(5s);
  ASSERT_TRUE(rig.until([&] { return rig.text("statusText") == "Scanning works while you're connected."; }));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "lastScanLink")));
  ASSERT_TRUE(rig.until([&] { return rig.shown("rescanHint"); }));
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "rescanButton")->isEnabled());
  EXPECT_EQ(rig.text("rescanHint"), "Scanning works while you're connected.");
  rig.screenshots("panel-report-disconnected");
}

TEST(GuardianPanel, IdleLivePassesDrawNothing) {
  PanelRig rig;
  rig.writeSnapshot(enabledSnapshot(true));
  rig.writeFlows(kit::GuardianFlows{600, {flow("a.example", 5000), flow("b.example", 3000)}});
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->card().value("on").toBool(); }));
  rig.queue->advance(5s);
  ASSERT_TRUE(rig.until([&] { return rig.state()->header().value("count").toString().contains("2"); }));
  testing::waitFor([] { return false; }, 300ms);
  testing::FrameCounter frames(rig.window.get());
  const auto asked = rig.vpn->messageCount("guardian-flows");
  for (int i = 0; i < 6; ++i) rig.queue->advance(5s);
  EXPECT_EQ(rig.vpn->messageCount("guardian-flows"), asked + 6);
  testing::waitFor([] { return false; }, 300ms);
  EXPECT_EQ(frames.frames(), 0) << "30 s of passes with the same answers";
}

}  // namespace
}  // namespace sarn::app
