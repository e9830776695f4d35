// The Guardian ui tests' shell over live parts on manual time: the context's first-party-filtered
// live source on the in-memory VPN service (connected, answering Guardian messages from fixture
// files and recording them), a score cache in the fixture's shared directory, the refusal-log
// double, light and dark screenshots.
#pragma once

#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace sarn::app::testing {

struct GuardianLiveRig {
  static constexpr const char* kBundle = "com.sarnvpn.test.tunnel";

  struct Options {
    bool connected = true;
    // The live source's services; its main queue is the rig's.
    GuardianSourceServices source;
    std::int64_t refusedToday = 0;  // what the refusal log counts
    bool liveCenter = false;        // the live Guardian centre over the log, else the stand-in
  };

  GuardianLiveRig() : GuardianLiveRig(Options{}) {}
  // `adjust` changes the parts further (after the rig's own).
  explicit GuardianLiveRig(const std::function<void(AppContext::Parts&)>& adjust)
      : GuardianLiveRig(Options{}, adjust) {}
  explicit GuardianLiveRig(Options options, const std::function<void(AppContext::Parts&)>& adjust = {}) {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}},
                                           [&](AppContext::Parts& parts) {
                                             auto q = std::make_unique<ManualMainQueue>();
                                             queue = q.get();
                                             parts.queue = std::move(q);
                                             vpn = std::make_shared<FakeVpnService>(*queue);
                                             vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
                                             setConnected(options.connected);
                                             vpn->answerGuardianFrom(fixtures.path());
                                             options.source.main = queue;
                                             parts.guardianSource = std::make_shared<FirstPartyFiltered>(
                                                 std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle, options.source),
                                                 [] { return std::make_shared<const kit::FirstPartySet>(); });
                                             log = std::make_shared<RecordingGuardStore>(*queue, options.refusedToday);
                                             parts.guardStore = log;
                                             if (options.liveCenter)
                                               parts.guardian = std::make_unique<LiveGuardianCenter>(
                                                   LiveGuardianCenter::Services{.store = log});
                                             if (adjust) adjust(parts);
                                           });
  }
  void setConnected(bool on) {
    vpn->statuses["first"] = {on ? VpnStatus::connected : VpnStatus::disconnected, std::nullopt};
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
  // The "text" of the item named `objectName`, "<missing>" without one.
  QString text(const char* objectName) {
    auto* item = find<QQuickItem>(window.get(), objectName);
    return item ? item->property("text").toString() : QString("<missing>");
  }
  bool shown(const char* objectName) {
    auto* item = find<QQuickItem>(window.get(), objectName);
    return item && item->isVisible();
  }
  void screenshots(const std::string& group, const std::string& name) { screenshots(window.get(), group, name); }
  // Of another window of the app (a sheet), in light and dark.
  void screenshots(QQuickWindow* of, const std::string& group, const std::string& name) {
    saveScreenshot(of, group, name + "-light");
    shell->writeSetting("theme", "dark");
    ASSERT_TRUE(until([&] { return shell->context().appearance().dark(); }));
    saveScreenshot(of, group, name + "-dark");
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
