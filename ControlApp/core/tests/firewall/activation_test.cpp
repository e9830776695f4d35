// Turning the two firewall services on: activation requests, their answers, the configuration
// saves and the proxy's start, and "Check again".
#include "firewall_world.hpp"

#include <gtest/gtest.h>

namespace sarn::app::testing {
namespace {

using Service = MacFirewall::Service;
using Status = MacFirewall::Status;
using Kind = Status::Kind;
using Loaded = ExtensionControl::Loaded;
using Configuration = ExtensionControl::Configuration;

// Holds every submitted request for the test to answer.
class HeldActivator final : public TunnelActivator {
 public:
  // Nothing is answered here, so the request stays in flight until the test calls the delegate
  // itself. The pointer is not owned: it must be used while the firewall behind it still exists,
  // and with the id stored beside it.
  void submit(ActivationDelegate::RequestId id, ActivationDelegate& d) override { requests.push_back({id, &d}); }
  std::vector<std::pair<ActivationDelegate::RequestId, ActivationDelegate*>> requests;
};

// fw is the last member and so the first to be destroyed, while both activators and the base's
// scripted services still exist.
struct ActivationWorld : FirewallWorld {
  std::shared_ptr<HeldActivator> filterActivator = std::make_shared<HeldActivator>();
  std::shared_ptr<HeldActivator> proxyActivator = std::make_shared<HeldActivator>();
  std::unique_ptr<LiveMacFirewall> fw;
  ActivationWorld() {
    auto s = services();
    s.filterActivator = filterActivator;
    s.proxyActivator = proxyActivator;
    // The restart message checked below contains this name.
    s.displayName = "SarnVPN";
    fw = std::make_unique<LiveMacFirewall>(s);
    // Building the firewall already makes calls on the extensions. They are cleared so that the
    // exact call lists in the tests hold just what the test caused.
    extensions->calls.clear();
    extensions->loads.clear();  // the start-up loads never complete here
  }
  // These two pick the side under test, so that one test body can serve both services.
  HeldActivator& activator(Service s) { return s == Service::filter ? *filterActivator : *proxyActivator; }
  const Status& status(Service s) { return s == Service::filter ? fw->status() : fw->proxyStatus(); }
};

class Activation : public ::testing::TestWithParam<Service> {};

TEST_P(Activation, TurnOnTwiceSubmitsOneRequestAndWaitsForApproval) {
  ActivationWorld w;
  const auto s = GetParam();
  w.fw->activate(s);
  w.fw->activate(s);
  // The second call finds a request in flight and adds none; the status waits for approval from
  // the first call on, before any answer arrives.
  ASSERT_EQ(w.activator(s).requests.size(), 1u);
  EXPECT_EQ(w.status(s).kind, Kind::awaitingApproval);
  EXPECT_TRUE(w.fw->activation(s));
  // Being told that approval is needed is not an end to the request: it remains in flight, so the
  // third activate below submits nothing either.
  w.activator(s).requests[0].second->requestNeedsUserApproval(w.activator(s).requests[0].first);
  EXPECT_EQ(w.status(s).kind, Kind::awaitingApproval);
  w.fw->activate(s);  // still in flight
  EXPECT_EQ(w.activator(s).requests.size(), 1u);
}

TEST_P(Activation, AFinishedActivationSavesTheConfigurationAndTurnsActive) {
  ActivationWorld w;
  const auto s = GetParam();
  w.fw->activate(s);
  // The pair is copied, so id and d stay usable even if the request list grows later.
  auto [id, d] = w.activator(s).requests.at(0);
  d->requestDidFinish(id, ActivationDelegate::Result::completed);
  // The activation is over as soon as the request finishes, before the configuration is loaded or
  // saved. The answers below follow the order of those steps.
  EXPECT_FALSE(w.fw->activation(s));
  ASSERT_TRUE(w.extensions->complete(s, Loaded{.configuration = std::nullopt}));  // none yet: one is made
  ASSERT_TRUE(w.extensions->completeSave(s));
  if (s == Service::proxy) {
    EXPECT_EQ(w.status(s).kind, Kind::awaitingApproval);  // not before its service started
    // The proxy loads a second time between the save and the start. An error from that load
    // doesn't stop the start.
    ASSERT_TRUE(w.extensions->complete(s, Loaded{.error = "reload failed"}));  // not looked at
    ASSERT_TRUE(w.extensions->completeStart(s));
    EXPECT_EQ(w.extensions->calls, (std::vector<std::string>{"load proxy", "save proxy", "load proxy", "start proxy"}));
  } else {
    // The filter has no start step: a successful save is enough to make it active.
    EXPECT_EQ(w.extensions->calls, (std::vector<std::string>{"load filter", "save filter"}));
  }
  EXPECT_EQ(w.status(s).kind, Kind::active);
}

TEST_P(Activation, FailuresBecomeTheCardsErrorAndTurnOnWorksAgain) {
  // run plays the answers up to the step that fails, using the id and delegate of the submitted
  // request, and text is what the card must then show.
  struct Case {
    const char* what;
    std::function<void(ActivationWorld&, Service, ActivationDelegate::RequestId, ActivationDelegate*)> run;
    std::string text;
  };
  // The rows fail one step later each time: the request, its result, the load and the save. A
  // finish that needs a restart counts as an error too, and the configuration steps aren't played
  // for it.
  const Case cases[] = {
      {"activation failed",
       [](auto&, auto, auto id, auto* d) { d->requestDidFail(id, "Unit sarn-filterd.service is masked."); },
       "Unit sarn-filterd.service is masked."},
      {"restart needed",
       [](auto&, auto, auto id, auto* d) { d->requestDidFinish(id, ActivationDelegate::Result::willCompleteAfterReboot); },
       "Restart this computer to finish installing the SarnVPN service, then turn it on again."},
      {"load failed",
       [](auto& w, auto s, auto id, auto* d) {
         d->requestDidFinish(id, ActivationDelegate::Result::completed);
         w.extensions->complete(s, Loaded{.error = "Connection refused"});
       },
       "Connection refused"},
      {"save refused by polkit",
       [](auto& w, auto s, auto id, auto* d) {
         d->requestDidFinish(id, ActivationDelegate::Result::completed);
         // Loaded without a configuration or an error means there is none yet, which leads on to
         // the save and isn't a failure.
         w.extensions->complete(s, Loaded{});
         w.extensions->completeSave(s, "Access denied");
       },
       "Access denied"},
  };
  for (const auto& c : cases) {
    ActivationWorld w;
    const auto s = GetParam();
    w.fw->activate(s);
    auto [id, d] = w.activator(s).requests.at(0);
    c.run(w, s, id, d);
    EXPECT_EQ(w.status(s), Status::error(c.text)) << c.what;
    // A second request can go out only if the failed one no longer counts as in flight.
    w.fw->activate(s);
    EXPECT_EQ(w.activator(s).requests.size(), 2u) << c.what;
  }
}

// The returned text becomes part of the test's name, so it has to be unique for each service and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(BothServices, Activation, ::testing::Values(Service::filter, Service::proxy),
                         [](const auto& info) { return ScriptedExtensions::name(info.param); });

// The proxy goes through load, save, load and start. Here the first three succeed, and the text of
// the refused start becomes its error.
TEST(ActivationOfTheProxy, ARefusedStartIsAnError) {
  ActivationWorld w;
  w.fw->activate(Service::proxy);
  auto [id, d] = w.proxyActivator->requests.at(0);
  d->requestDidFinish(id, ActivationDelegate::Result::completed);
  w.extensions->complete(Service::proxy, Loaded{});
  w.extensions->completeSave(Service::proxy);
  w.extensions->complete(Service::proxy, Loaded{});
  w.extensions->completeStart(Service::proxy, "Job for sarn-proxyd.service failed.");
  EXPECT_EQ(w.fw->proxyStatus(), Status::error("Job for sarn-proxyd.service failed."));
}

TEST(CheckAgain, KeepsWaitingWhileTheConfigurationIsNotEnabled) {
  // Waiting makes a difference when the configuration is missing or disabled: a waiting service
  // keeps waiting, one that isn't waiting turns off. A load error replaces the waiting state. The
  // filter is active once enabled, while the proxy must also be connected and otherwise shows off,
  // even if it was waiting.
  struct Case {
    const char* what;
    Service service;
    bool awaiting;
    Loaded loaded;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"filter waiting, still disabled", Service::filter, true, {.configuration = Configuration{.enabled = false}}, {Kind::awaitingApproval, {}}},
      {"filter waiting, no configuration", Service::filter, true, {}, {Kind::awaitingApproval, {}}},
      {"filter waiting, load error", Service::filter, true, {.error = "no bus"}, Status::error("no bus")},
      {"filter waiting, enabled", Service::filter, true, {.configuration = Configuration{.enabled = true}}, {Kind::active, {}}},
      {"filter, disabled", Service::filter, false, {.configuration = Configuration{.enabled = false}}, {Kind::off, {}}},
      {"proxy waiting, still disabled", Service::proxy, true, {.configuration = Configuration{.enabled = false}}, {Kind::awaitingApproval, {}}},
      {"proxy waiting, enabled but not connected", Service::proxy, true,
       {.configuration = Configuration{.enabled = true, .connected = false}}, {Kind::off, {}}},
      {"proxy enabled but not connected", Service::proxy, false,
       {.configuration = Configuration{.enabled = true, .connected = false}}, {Kind::off, {}}},
      {"proxy connected", Service::proxy, false, {.configuration = Configuration{.enabled = true, .connected = true}}, {Kind::active, {}}},
      {"proxy without configuration", Service::proxy, false, {}, {Kind::off, {}}},
  };
  for (const auto& c : cases) {
    ActivationWorld w;
    // The request is left unanswered, which keeps the service waiting. The load answered below
    // therefore comes from checkAgain, since activation asks for a load after its request has
    // finished.
    if (c.awaiting) w.fw->activate(c.service);
    w.fw->checkAgain(c.service);
    ASSERT_TRUE(w.extensions->complete(c.service, c.loaded)) << c.what;
    EXPECT_EQ(w.status(c.service), c.expected) << c.what;
  }
}

TEST(AskForApproval, SavesTheConfigurationAgain) {
  ActivationWorld w;
  w.fw->askForApproval(Service::filter);
  // An existing configuration that is disabled gets saved again, and the service becomes active on
  // that save with no further load.
  ASSERT_TRUE(w.extensions->complete(Service::filter, Loaded{.configuration = Configuration{.enabled = false}}));
  ASSERT_TRUE(w.extensions->completeSave(Service::filter));
  EXPECT_EQ(w.extensions->calls, (std::vector<std::string>{"load filter", "save filter"}));
  EXPECT_EQ(w.fw->status().kind, Kind::active);
}

TEST(ActivationWithoutAnActivator, SavesTheConfigurationAtOnce) {
  FirewallWorld w;
  auto fw = w.make();
  // Drops the loads from start-up, so that the answer below goes to the load that activate leads
  // to.
  w.extensions->loads.clear();
  fw->activate(Service::filter);
  EXPECT_EQ(fw->status().kind, Kind::awaitingApproval);
  // The status is already awaitingApproval before the queue runs; the queued work has to be
  // drained before the load can be answered.
  w.queue.drain();
  ASSERT_TRUE(w.extensions->complete(Service::filter, Loaded{}));
  ASSERT_TRUE(w.extensions->completeSave(Service::filter));
  EXPECT_EQ(fw->status().kind, Kind::active);
}

}  // namespace
}  // namespace sarn::app::testing
