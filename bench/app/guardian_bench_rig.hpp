// The Guardian benches' shell: the context's live Guardian source on the in-memory VPN service,
// answering the flow report from a fixture file, on a manual main queue; and a report of 3,000
// destinations in 300 groups.
#pragma once

#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sarn::app::bench {

using sarn::app::testing::ShellFixture;

inline constexpr const char* kBundle = "com.sarnvpn.bench.tunnel";
// 3,000 destinations in 300 groups over ten countries, a seventh unusual and some refused; `round`
// shifts every byte count, so each new round has new totals (and new tiles).
inline kit::GuardianFlows report(int round) {
  static const char* const countries[] = {"US", "DE", "NL", "FR", "GB", "JP", "SE", "CA", "BR", "IN"};
  kit::GuardianFlows out{600, {}};
  for (int i = 0; i < 3000; ++i) {
    kit::GuardianFlow f;
    f.host = "h" + std::to_string(i) + ".g" + std::to_string(i % 300) + ".example";
    const std::int64_t port = i % 7 == 0 ? 80 : i % 11 == 0 ? 22 : 443;
    const double wave = 1.0 + 0.5 * std::sin(0.7 * round + 0.013 * i);
    f.bytesDown = std::int64_t((200'000 + 9'000'000.0 / (1 + i % 300)) * wave);
    f.ports = {port};
    f.portBytes = {{port, f.bytesDown}};
    f.connections = 1 + i % 4;
    f.unusual = i % 7 == 3;  // every group has some (300 is not a multiple of 7)
    f.blocked = i % 97 == 0 ? 2 : 0;
    f.lastSecsAgo = i % 600;
    f.cc = countries[i % 10];
    out.flows.push_back(std::move(f));
  }
  return out;
}

// The number after `name` on the command line, at least `least`; `fallback` without one.
inline double argument(int argc, char** argv, const char* name, double fallback, double least) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == name) return std::max(least, std::atof(argv[i + 1]));
  return fallback;
}

struct Rig {
  // `adjust` changes the parts further (after the rig's own).
  explicit Rig(const std::function<void(AppContext::Parts&)>& adjust = {}) {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [&](AppContext::Parts& parts) {
      auto q = std::make_unique<sarn::app::testing::ManualMainQueue>();
      queue = q.get();
      parts.queue = std::move(q);
      vpn = std::make_shared<sarn::app::testing::FakeVpnService>(*queue);
      vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
      vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
      vpn->answerGuardianFrom(fixtures.path());
      parts.guardianSource = std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle);
      if (adjust) adjust(parts);
    });
  }
  // A window of `qml` in the shell's engine over the first report; null when it cannot be made.
  std::unique_ptr<QQuickWindow> open(const char* qml) {
    write(report(0));
    return shell->showQml(qml);
  }
  void write(const kit::GuardianFlows& flows) {
    std::ofstream(fixtures / "guardian-flows", std::ios::trunc) << flows.toJSON().dump();
  }
  bool until(const std::function<bool()>& done) {
    return sarn::app::testing::waitFor([&] {
      queue->drain();
      return done();
    }, std::chrono::seconds(20));
  }

  platform::testing::TempDir fixtures{"sarn-guardian-bench"};
  sarn::app::testing::ManualMainQueue* queue = nullptr;
  std::shared_ptr<sarn::app::testing::FakeVpnService> vpn;
  std::unique_ptr<ShellFixture> shell;
};

}  // namespace sarn::app::bench
