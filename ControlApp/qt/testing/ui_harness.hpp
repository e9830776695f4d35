// The app's UI test harness: a real Qt application on the offscreen platform with the software
// renderer, temporary home and XDG folders, the shell's windows over a context of fakes, items
// found by objectName, waits with a bound, and screenshots into $SARN_SCREENSHOT_DIR.
#pragma once

#include "app_context.hpp"
#include "shell/scenes.hpp"

#include <sarnvpn/testing/fake_tunnel_control.hpp>

#include <platform/testing/temp_dir.hpp>

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sarn::app::testing {

// Creates the process's QApplication (offscreen, software, Basic style) on first use.
void ensureApplication();

// Waits for `condition`, running events, at most `timeout`; false when it never held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Where screenshots go: $SARN_SCREENSHOT_DIR, else the build's "screenshots" folder.
std::filesystem::path screenshotDirectory();
// Renders the window and saves it as <dir>/<group>/<name>.png; the image.
QImage saveScreenshot(QQuickWindow* window, const std::string& group, const std::string& name);

// Counts the frames a window renders.
class FrameCounter {
 public:
  explicit FrameCounter(QQuickWindow* window);
  int frames() const { return *frames_; }

 private:
  std::shared_ptr<int> frames_ = std::make_shared<int>(0);
  QMetaObject::Connection connection_;
};

// The object named `objectName` under `root`: among its QObject children or, for views that
// make their rows as items only, along the item tree.
QObject* findObject(QObject* root, const QString& objectName);
template <typename T = QObject>
T* find(QObject* root, const char* objectName) {
  return qobject_cast<T*>(findObject(root, QString::fromUtf8(objectName)));
}

// The shell over fakes: a brand from the given Info.plist keys, a store in a temporary shared
// directory, a fake tunnel controller, and the real scenes.
class ShellFixture {
 public:
  using Keys = std::map<std::string, std::string, std::less<>>;
  // `adjust` may replace parts (a manual main queue, a home policy …) before the context is made.
  explicit ShellFixture(Keys brandKeys = {}, const std::function<void(AppContext::Parts&)>& adjust = {});
  ~ShellFixture();

  AppContext& context() { return *context_; }
  Scenes& scenes() { return *scenes_; }
  FakeTunnelControl& tunnel() { return *tunnel_; }
  const std::filesystem::path& sharedDirectory() const { return shared_; }
  // A window made from QML text in the scenes' engine, shown and exposed; null (with the errors
  // reported as a test failure) when it cannot be made.
  std::unique_ptr<QQuickWindow> showQml(const char* qml);
  // A second writer of the store, as the settings window of another process would be.
  void writeSetting(const std::string& key, const std::string& value);
  // Saves `window` as <name>-light and, in the dark theme, <name>-dark; the light theme after.
  void saveLightAndDark(QQuickWindow* window, const std::string& group, const std::string& name);
  int quitRequests() const { return quits_; }

 private:
  platform::testing::TempDir home_{"sarn-ui"};
  std::filesystem::path shared_;
  FakeTunnelControl* tunnel_ = nullptr;
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<Scenes> scenes_;
  int quits_ = 0;
};

// Clicks the middle of a visible item with the left button, as a user would; false when the item
// is missing or not on screen.
bool click(QQuickItem* item);

// What a user would see as broken under `root`: a shown text drawn past `bounds` (the window when
// none) or over another shown text. One readable line per fault; none when the layout holds. Texts
// cut off by a clipping view (a scrolled list) count only with their visible part.
std::vector<std::string> layoutFaults(QQuickItem* root, QQuickItem* bounds = nullptr);

// A colour as 0–255 components, for comparing pixels with palette values.
std::array<int, 3> rgb(QColor c);

}  // namespace sarn::app::testing
