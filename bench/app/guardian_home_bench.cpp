// Home connected with the protection card against Home without it, in the same run (offscreen,
// software renderer, manual main-queue time): the tunnel's statistics change every second and the
// card's feed refreshes every 5 seconds over the live source on the in-memory VPN service with
// five notices. Goal: at most one extra frame per refresh, and none between updates (an idle
// stretch with no update draws nothing in either).
// usage: bench_guardian_home [--seconds N]
#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_home_policy.hpp>
#include <sarnvpn/testing/fake_services.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>

#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace sarn;
using namespace sarn::app;
using namespace std::chrono_literals;
using testing::ShellFixture;

constexpr const char* kBundle = "com.sarnvpn.bench.tunnel";

struct Result {
  int frames = 0;       // while updates came
  int idleFrames = 0;   // over an idle stretch with no update
  int refreshes = 0;    // the card's feed requests
};

Result run(bool card, int seconds) {
  platform::testing::TempDir fixtures{"sarn-bench-guardian-home"};
  kit::GuardianFlows flows{60, {}};
  for (int i = 0; i < 5; ++i) {
    kit::GuardianFlow f;
    f.host = "host" + std::to_string(i) + ".example";
    f.lastSecsAgo = 30 + i * 60;
    f.unusual = true;
    f.connections = 3 + i;
    flows.flows.push_back(f);
  }
  std::ofstream(fixtures / "guardian-flows") << flows.toJSON().dump();

  testing::ManualMainQueue* queue = nullptr;
  ShellFixture::Keys keys;
  if (card) keys.emplace("BrandProtectionName", "Shield+");
  ShellFixture shell(keys, [&](AppContext::Parts& parts) {
    auto q = std::make_unique<testing::ManualMainQueue>();
    queue = q.get();
    parts.queue = std::move(q);
    auto vpn = std::make_shared<testing::FakeVpnService>(*queue);
    vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
    vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
    vpn->answerGuardianFrom(fixtures.path());
    parts.guardianSource = std::make_shared<FirstPartyFiltered>(
        std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle),
        [] { return std::make_shared<const kit::FirstPartySet>(); });
    parts.guardian = std::make_unique<testing::FakeGuardianCenter>();
    parts.firewall = std::make_unique<testing::FakeMacFirewall>();
    parts.homePolicy = std::make_unique<testing::FakeHomePolicy>();
  });
  const auto refreshes = [&] {
    int n = 0;
    for (const auto& m : testing::guardianMessagesLogged(fixtures.path())) n += m == "guardian-flows";
    return n;
  };
  const auto step = [&](std::chrono::milliseconds wait) {
    queue->drain();
    QTest::qWait(int(wait.count()));
    queue->drain();
  };

  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  if (!main || !testing::waitFor([&] { return main->isExposed(); })) std::exit(1);
  TunnelFields f;
  f.state = VpnState::connected();
  f.connectedSince = platform::Date::now();
  shell.tunnel().set(f);
  // Let the page settle (its reveal springs) before counting.
  for (int i = 0; i < 40; ++i) step(50ms);
  if (card && !testing::find(main, "guardianNotice0")) std::fprintf(stderr, "the card shows no notices\n");

  Result r;
  const int before = refreshes();
  {
    testing::FrameCounter frames(main);
    for (int s = 1; s <= seconds; ++s) {
      f.downRate = std::to_string(100 + s) + " KB/s";
      f.upRate = std::to_string(10 + s) + " KB/s";
      f.sessionRx += 123456;
      f.sessionTx += 23456;
      shell.tunnel().set(f);
      queue->advance(1s);
      step(100ms);
    }
    r.frames = frames.frames();
  }
  r.refreshes = refreshes() - before;
  {
    // No update, no time passing on the main queue: nothing to draw but the session clock.
    testing::FrameCounter frames(main);
    step(1500ms);
    r.idleFrames = frames.frames();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(5, std::atoi(argv[i + 1]));
  testing::ensureApplication();
  const Result base = run(false, seconds);
  const Result withCard = run(true, seconds);
  const double extraPerRefresh =
      withCard.refreshes > 0 ? double(withCard.frames - base.frames) / withCard.refreshes : 0.0;
  std::printf("%d s of statistics every second: Home %d frames; Home with the card %d frames over %d refreshes\n",
              seconds, base.frames, withCard.frames, withCard.refreshes);
  std::printf("extra frames per refresh: %.2f (goal: at most 1)\n", extraPerRefresh);
  std::printf("idle 1.5 s: Home %d frames, with the card %d (goal: the card adds none)\n", base.idleFrames,
              withCard.idleFrames);
  return 0;
}
