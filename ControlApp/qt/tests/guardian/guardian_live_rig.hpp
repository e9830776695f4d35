// The Guardian ui tests' shell over live parts on manual time: the context's first-party-filtered
// live source on the in-memory VPN service (connected, answering Guardian messages from fixture
// files and recording them), a score cache in the fixture's shared directory, the refusal-log
// double, light and dark screenshots.
#pragma once

#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace sarn::app::testing {

struct GuardianLiveRig {
  static constexpr const char* kBundle = "com.sarnvpn.test.tunnel";

  // `adjust` changes the parts further (after the rig's own).
  explicit GuardianLiveRig(const std::function<void(AppContext::Parts&)>& adjust = {}) {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}},
                                           [&](AppContext::Parts& parts) {
                                             auto q = std::make_unique<ManualMainQueue>();
                                             queue = q.get();
                                             parts.queue = std::move(q);
                                             vpn = std::make_shared<FakeVpnService>(*queue);
                                             vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
                                             vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
                                             vpn->answerGuardianFrom(fixtures.path());
                                             parts.guardianSource = std::make_shared<FirstPartyFiltered>(
                                                 std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle),
                                                 [] { return std::make_shared<const kit::FirstPartySet>(); });
                                             log = std::make_shared<RecordingGuardStore>(*queue);
                                             parts.guardStore = log;
                                             if (adjust) adjust(parts);
                                           });
  }
  ~GuardianLiveRig() {
    window.reset();
    shell.reset();
  }
  void writeFlows(const kit::GuardianFlows& flows) {
    std::ofstream(fixtures / "guardian-flows", std::ios::trunc) << flows.toJSON().dump();
  }
  void writeScores(const kit::GuardianScoreCache& cache) {
    auto dir = platform::SharedFiles::open(shell->sharedDirectory());
    ASSERT_TRUE(dir) << dir.error;
    ASSERT_TRUE(cache.save(*dir.value));
  }
  // Drains the manual queue while Qt runs, until `done`.
  bool until(const std::function<bool()>& done) {
    return waitFor([&] {
      queue->drain();
      return done();
    });
  }
  void screenshots(const std::string& group, const std::string& name) {
    saveScreenshot(window.get(), group, name + "-light");
    shell->writeSetting("theme", "dark");
    ASSERT_TRUE(until([&] { return shell->context().appearance().dark(); }));
    saveScreenshot(window.get(), group, name + "-dark");
    shell->writeSetting("theme", "light");
    ASSERT_TRUE(until([&] { return !shell->context().appearance().dark(); }));
  }

  platform::testing::TempDir fixtures{"sarn-guardian-ui"};
  ManualMainQueue* queue = nullptr;
  std::shared_ptr<FakeVpnService> vpn;
  std::shared_ptr<RecordingGuardStore> log;  // answers every load with `loaded`
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace sarn::app::testing
