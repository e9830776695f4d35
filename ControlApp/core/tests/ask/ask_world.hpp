// The Ask conversation's world on manual time: scripted traffic, firewall and refusal log, a
// settings store in a temporary directory, the VPN service double, and the scripted model layer
// whose callbacks wait until the test runs them.
#pragma once

#include "ask_step_queue.hpp"
#include "ask_test_support.hpp"
#include "firewall_world.hpp"

#include <sarnvpn/ask/ask_model.hpp>
#include <sarnvpn/ask/ask_reply.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/scripted_ask_model.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>


namespace sarn::app::testing {

// Wires the conversation model to test doubles so that nothing moves until a test says so. Work
// waits in two places, main-queue tasks in queue and the model layer's callbacks in steps, and
// run() alternates between them until both are empty. ask() builds the model once from services(),
// which passes pointers to members of this world, so the world must outlive the model. answered()
// covers the usual round: script a reply, ask, play it out and return the exchange.
inline constexpr const char* kAskBundle = "com.sarnvpn.test.tunnel";
inline const std::string kAskInstructions = askInstructions("SarnVPN", std::nullopt);

// Sources over one manual queue: two destinations and a refusal from the tunnel and the log, two
// apps from the firewall (the scripted one unless the test gives its own).
struct AskWorld {
  // A firewall passed in is not owned and must outlive the world. The scripted one is filled in
  // either case but then goes unused.
  explicit AskWorld(ManualMainQueue& q, MacFirewall* fw = nullptr) : queue(q), firewall(fw ? fw : &scriptedFirewall) {
    traffic->reply = kit::GuardianFlows{
        600, {guardianFlowRow("example.com", 3, 0, 9000), guardianFlowRow("video.example", 1, 0, 500)}};
    scriptedFirewall.setApps({{.id = "org.example.Mail", .name = "Mail", .flows = 1},
                              {.id = "org.example.Player", .name = "Player", .flows = 1}});
    scriptedFirewall.setFlows({firewall::FWFlow{.at = kAskNowUnix - 30, .app = "org.example.Mail", .host = "mail.example",
                                                .port = 993, .verdict = firewall::FWVerdict::allow}});
    log->rows = {{.host = "bad.example", .port = 443, .reason = "ads", .ts = ago(60)}};
    // The saved profile carries the same bundle identifier that services() gives to
    // LiveGuardianSource, and its status is stored under the same name, first, as connected.
    vpn->saved = {{"first", kAskBundle, "", "", nlohmann::json::object(), true}};
    vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
  }

  // Each call makes a new rules source but points to the same members, and the identifiers run on
  // from the shared counter: ID-1, ID-2 and so on, so a test can foresee them.
  MacAskModel::Services services() {
    return {.facts = {.atlas = &atlas,
                      .traffic = traffic,
                      .firewall = firewall,
                      .guardStore = log,
                      .rulesStore = store,
                      .texts = askEnglish(),
                      .now = [] { return askNow(); },
                      .startOfDay = [](platform::Date d) { return kit::Calendar::fixedOffset(0).startOfDay(d); },
                      .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }},
            .model = &model,
            .instructions = kAskInstructions,
            .rules = std::make_shared<LiveGuardianSource>(vpn, vpn, kAskBundle),
            .notify = &notify,
            .displayName = "SarnVPN",
            .isProfile = [](std::string_view) { return false; },
            .newId = [this] { return "ID-" + std::to_string(++ids); }};
  }
  MacAskModel& ask() {
    // Built late, so a test can still change the traffic, the log or the saved profiles before the
    // model exists.
    if (!model_) model_ = std::make_unique<MacAskModel>(services());
    return *model_;
  }
  // Everything queued anywhere, until nothing is left.
  void run() {
    // A callback may queue main-queue work and that work may post further callbacks, so the queue
    // is drained before each step. The loop ends when step() finds nothing waiting.
    do queue.drain();
    while (steps.step());
    queue.drain();
  }
  // Asks and lets the reply play out; the exchange it made.
  const MacAskExchange& answered(std::string_view question, std::vector<platform::testing::ScriptedAskStep> script,
                                 std::optional<MacAskPreset> preset = std::nullopt) {
    // The script must be in place before the question, since asking is what sets the model layer
    // to work.
    model.script(std::move(script));
    ask().ask(question, preset);
    run();
    EXPECT_FALSE(ask().busy());
    return ask().exchanges().back();
  }

  ManualMainQueue& queue;
  // Declared before firewall, which may take its address. The order of the members matters
  // throughout: each one is built from those above it and destroyed before them.
  FlowRowsFirewall scriptedFirewall;
  MacFirewall* firewall;
  std::shared_ptr<ScriptedTrafficSource> traffic = std::make_shared<ScriptedTrafficSource>();
  std::shared_ptr<ScriptedGuardLog> log = std::make_shared<ScriptedGuardLog>();
  platform::testing::TempDir dir{"sarn-ask-model"};
  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(dir.path(), "group.test.ask");
  platform::testing::RecordingNotifyCenter notify;
  std::shared_ptr<FakeVpnService> vpn = std::make_shared<FakeVpnService>(queue);
  // post() returns a function that keeps a pointer to this queue, so it must come before the
  // scripted model that stores it, and the world must stay where it was built.
  StepQueue steps;
  platform::testing::ScriptedAskModel model{steps.post()};
  MacTrafficAtlas atlas{{.queue = &queue,
                         .traffic = traffic,
                         .firewall = firewall,
                         .guardStore = log,
                         .regionName = [](std::string_view code) { return askEnglish()->knownRegionName(code); },
                         .now = [] { return askNow(); },
                         .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }}};
  int ids = 0;

 private:
  // Declared last and so destroyed first, while the atlas, the scripted model and the notify
  // center it points to still exist.
  std::unique_ptr<MacAskModel> model_;
};

}  // namespace sarn::app::testing
