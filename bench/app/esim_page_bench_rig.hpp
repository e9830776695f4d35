// The eSIM page benches' shell: the app's context over the local eSIM service on the Qt event loop
// (real time), with its own bundle so the catalogue file and the picture cache start empty, and
// the timing of one change until its frame is drawn.
#pragma once

#include "ui_harness.hpp"

#include <sarnvpn/esim/esim_store.hpp>

#include <esim_service/esim_service.hpp>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::bench {

inline constexpr const char* kESimBundle = "com.sarnvpn.esimbench";

// The number after `name` on the command line, at least `least`; `fallback` without one.
inline double esimArgument(int argc, char** argv, const char* name, double fallback, double least) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == name) return std::max(least, std::atof(argv[i + 1]));
  return fallback;
}

// Says which step of `bench` did not come about; the exit status for it.
inline int failedAt(const char* bench, int step) {
  std::fprintf(stderr, "%s: step %d did not come about\n", bench, step);
  return 1;
}

struct ESimPageRig {
  // `prepare` runs once the process's folders exist and before the context reads anything: it
  // may write the catalogue file into `cacheDirectory`.
  explicit ESimPageRig(const std::function<void(const std::filesystem::path& cacheDirectory)>& prepare = {}) {
    testing::ensureApplication();
    const auto dir = esim::ESimStore::cacheDirectory(kit::BrandRuntime::processEnvironment, kESimBundle);
    if (dir) {
      std::filesystem::remove_all(*dir);
      std::filesystem::create_directories(*dir);
      std::filesystem::permissions(*dir, std::filesystem::perms::owner_all);
      if (prepare) prepare(*dir);
    }
    shell = std::make_unique<testing::ShellFixture>(testing::ShellFixture::Keys{{"CFBundleIdentifier", kESimBundle}},
                                                    [this](AppContext::Parts& parts) { parts.esimBase = service.base(); });
  }
  // A 520 × 900 shell window holding `body`; null when it cannot be made.
  std::unique_ptr<QQuickWindow> show(const std::string& body) {
    const std::string qml = "import QtQuick\nimport SarnVPN.Shell\nimport SarnVPN.Style\nimport SarnVPN.ESim\n"
                            "ShellWindow {\n width: 520; height: 900\n" + body + "\n}\n";
    return shell->showQml(qml.c_str());
  }

  esimservice::ESimService service;
  std::unique_ptr<testing::ShellFixture> shell;
};

// Milliseconds from running `change` until the window has drawn a frame after it; negative when
// no frame could be drawn.
inline double changeToFrame(QQuickWindow* window, const std::function<void()>& change) {
  QElapsedTimer t;
  t.start();
  change();
  const QImage frame = window->grabWindow();
  const double ms = double(t.nsecsElapsed()) / 1e6;
  return frame.isNull() ? -1 : ms;
}

struct FrameTimes {
  std::vector<double> ms;
  double mean() const {
    double sum = 0;
    for (double m : ms) sum += m;
    return ms.empty() ? 0 : sum / double(ms.size());
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  std::size_t over(double limit) const {
    return std::size_t(std::count_if(ms.begin(), ms.end(), [&](double m) { return m > limit; }));
  }
};

}  // namespace sarn::app::bench
