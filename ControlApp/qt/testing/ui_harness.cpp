/*
 * Hosts the shell's scenes inside a test process and gives tests the means to act on them and read
 * them back. ensureApplication prepares the environment and the one QApplication; ShellFixture
 * calls it first, then builds brand, context and scenes in that order, since each uses the one
 * before. Tests find items with findObject, press them with click, and let events run through
 * waitFor. saveScreenshot and layoutFaults read a window back as pixels and as text rectangles.
 * The environment and the installed brand belong to the whole process, so fixtures alive at the
 * same time would share them.
 */
#include "ui_harness.hpp"

#include "shell/qml_modules.hpp"

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>

#include <QApplication>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#ifndef SARN_DEFAULT_SCREENSHOT_DIR
// A relative path, so without a definition from the build the pictures land under the working
// directory.
#define SARN_DEFAULT_SCREENSHOT_DIR "screenshots"
#endif

namespace sarn::app::testing {
namespace {

// A variable that is set but empty counts as unset and gets the default; a non-empty one from the
// caller wins.
void setDefaultEnv(const char* name, const std::string& value) {
  if (const char* v = std::getenv(name); !v || !*v) ::setenv(name, value.c_str(), 1);
}

}  // namespace

// The variables must be in place before the QApplication constructor, which picks the platform
// plugin from them. The static folder stays for the rest of the process, as the environment keeps
// pointing into it.
void ensureApplication() {
  if (qApp) return;
  static platform::testing::TempDir home{"sarn-ui-home"};
  // Never the developer's own desktop, home or session bus.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  // These take precedence over HOME, so an inherited value would lead back to the real folders.
  for (const char* dir : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto path = home.path() / dir;
    std::filesystem::create_directories(path);
    ::setenv(dir, path.c_str(), 1);
  }
  const auto runtime = home.path() / "runtime";
  std::filesystem::create_directories(runtime);
  // The XDG rules ask for a runtime folder that its owner alone can enter, mode 0700.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The mere presence of the variable keeps the bus address, even with an empty value.
  if (!std::getenv("SARN_TEST_PRIVATE_BUS")) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setDefaultEnv("QT_QUICK_CONTROLS_STYLE", "Basic");
  // Has to come before the first QQuickWindow exists; the software renderer needs no GPU.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle("Basic");
  // QApplication keeps referring to argc and argv for its whole life, so they are static rather
  // than locals.
  static int argc = 1;
  static char name[] = "sarnvpn-ui-test";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: destroying it among other statics crashes Qt's clean-up.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  // Tests close windows at will; otherwise closing the last one would ask the application to quit.
  QApplication::setQuitOnLastWindowClosed(false);
  registerQmlModules();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The condition is tried repeatedly between rounds of event handling, so it may also store what
  // it finds in a captured variable.
  return QTest::qWaitFor(condition, int(timeout.count()));
}

std::filesystem::path screenshotDirectory() {
  if (const char* dir = std::getenv("SARN_SCREENSHOT_DIR"); dir && *dir) return dir;
  return SARN_DEFAULT_SCREENSHOT_DIR;
}

QImage saveScreenshot(QQuickWindow* window, const std::string& group, const std::string& name) {
  if (!window) return {};
  // The caller gets this grabbed image itself, not one read back from the PNG; a null window gives
  // a null image.
  const QImage image = window->grabWindow();
  const auto dir = screenshotDirectory() / group;
  std::filesystem::create_directories(dir);
  image.save(QString::fromStdString((dir / (name + ".png")).string()));
  return image;
}

FrameCounter::FrameCounter(QQuickWindow* window) {
  // The lambda holds its own share of the count, so a frame rendered after the counter is gone
  // still has a valid integer to raise. The window as context ends the connection with it. A
  // direct connection counts at the moment of the signal instead of when events are next handled.
  connection_ = QObject::connect(window, &QQuickWindow::afterRendering, window, [frames = frames_] { ++*frames; },
                                 Qt::DirectConnection);
}

QObject* findObject(QObject* root, const QString& objectName) {
  if (!root) return nullptr;
  if (QObject* found = root->findChild<QObject*>(objectName)) return found;
  QQuickItem* item = qobject_cast<QQuickItem*>(root);
  // A window is not an item, so the walk enters its tree through the content item.
  if (auto* window = qobject_cast<QQuickWindow*>(root)) item = window->contentItem();
  if (!item) return nullptr;
  for (QQuickItem* child : item->childItems()) {
    // findObject looks only beneath its root, so the child itself is compared before descending.
    // With duplicate names the first in depth-first order wins.
    if (child->objectName() == objectName) return child;
    if (QObject* found = findObject(child, objectName)) return found;
  }
  return nullptr;
}

namespace {

// A shown item: visible, not fully transparent along its ancestors.
bool drawn(const QQuickItem* item) {
  if (!item->isVisible()) return false;
  // isVisible already takes the ancestors into account, but opacity is each item's own value,
  // hence the walk up.
  for (const QQuickItem* i = item; i; i = i->parentItem())
    if (i->opacity() <= 0.01) return false;
  return true;
}

// The scene rectangle a text's glyphs take, inside its clipping ancestors.
QRectF paintedRect(const QQuickItem* text) {
  // The glyphs may be narrower or wider than the item. With width 200 and content 80, right
  // alignment gives x = 120 and centring 60; with content 260, centring gives -30, which shows the
  // overflow on both sides.
  const qreal cw = text->property("contentWidth").toReal(), ch = text->property("contentHeight").toReal();
  const int h = text->property("effectiveHorizontalAlignment").toInt();
  const int v = text->property("verticalAlignment").toInt();
  const qreal x = (h & Qt::AlignRight) ? text->width() - cw : (h & Qt::AlignHCenter) ? (text->width() - cw) / 2 : 0;
  const qreal y = (v & Qt::AlignBottom) ? text->height() - ch : (v & Qt::AlignVCenter) ? (text->height() - ch) / 2 : 0;
  QRectF r = text->mapRectToScene(QRectF(x, y, cw, ch));
  // Text scrolled wholly out of a clipping view ends up as an empty rectangle, which layoutFaults
  // skips.
  for (const QQuickItem* a = text->parentItem(); a; a = a->parentItem())
    if (a->clip()) r &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
  return r;
}

void collectTexts(QQuickItem* item, std::vector<QQuickItem*>& out) {
  // Nothing below an undrawn item can be drawn, so the whole branch is dropped.
  if (!drawn(item)) return;
  if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) out.push_back(item);
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

// Gives a line such as "Sign in" (signIn) at 10.0,20.0 80.0x16.0, with the text cut to 40
// characters.
std::string describe(const QQuickItem* text, const QRectF& r) {
  const QString name = text->objectName().isEmpty() ? QString() : " (" + text->objectName() + ")";
  return QString("\"%1\"%2 at %3,%4 %5x%6")
      .arg(text->property("text").toString().left(40), name)
      .arg(r.x(), 0, 'f', 1).arg(r.y(), 0, 'f', 1).arg(r.width(), 0, 'f', 1).arg(r.height(), 0, 'f', 1)
      .toStdString();
}

}  // namespace

std::vector<std::string> layoutFaults(QQuickItem* root, QQuickItem* bounds) {
  std::vector<std::string> faults;
  // A missing or windowless root is itself a fault, so it cannot pass for a clean layout.
  if (!root || !root->window()) return {"no item to check"};
  if (!bounds) bounds = root->window()->contentItem();
  // Half a pixel of slack on each side absorbs fractional text positions.
  const QRectF box = bounds->mapRectToScene(QRectF(0, 0, bounds->width(), bounds->height())).adjusted(-0.5, -0.5, 0.5, 0.5);
  std::vector<QQuickItem*> texts;
  collectTexts(root, texts);
  std::vector<QRectF> rects;
  for (QQuickItem* t : texts) rects.push_back(paintedRect(t));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (rects[i].isEmpty()) continue;
    if (!box.contains(rects[i])) faults.push_back(describe(texts[i], rects[i]) + " runs past its bounds");
    // Starting at i + 1 reports each pair once and never compares a text with itself.
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      const QRectF both = rects[i] & rects[j];
      // Both directions must exceed half a pixel: a line ending at y = 20.3 above one starting at
      // 20 shares 0.3 and is not reported.
      if (both.width() > 0.5 && both.height() > 0.5)
        faults.push_back(describe(texts[i], rects[i]) + " overlaps " + describe(texts[j], rects[j]));
    }
  }
  return faults;
}

std::array<int, 3> rgb(QColor c) { return {c.red(), c.green(), c.blue()}; }

bool click(QQuickItem* item) {
  if (!item || !item->window() || !item->isVisible()) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  // The event goes to the window at that point, so an item lying on top would receive it; true
  // means sent, not handled.
  QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  return true;
}

ShellFixture::ShellFixture(Keys brandKeys, const std::function<void(AppContext::Parts&)>& adjust) {
  ensureApplication();
  Keys keys{{"BrandID", "sarnvpn"},
            {"BrandDisplayName", "SarnVPN"},
            {"BrandAppGroup", "group.com.sarnvpn"},
            {"BrandTunnelBundleID", "com.sarnvpn.tunnel.sysext"},
            {"BrandKeychainGroup", "com.sarnvpn.keychain"},
            {"CFBundleIdentifier", "com.sarnvpn.app"}};
  // The caller's keys replace the defaults one by one; the others stay.
  for (auto& [k, v] : brandKeys) keys.insert_or_assign(k, v);
  // writeSetting opens its store with this same folder and group name, so the literals must stay
  // in step.
  shared_ = home_.path() / "shared" / "group.com.sarnvpn";
  std::filesystem::create_directories(shared_);
  auto brand = std::make_shared<kit::BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(keys),
                                                   std::make_shared<platform::testing::FixedSharedDirectory>(shared_));
  // The kit's stores that read the process's brand (profiles, the geo map) read this one, as the
  // app's read the installed one.
  kit::BrandRuntime::install(brand);
  AppContext::Parts parts;
  parts.brand = brand;
  parts.texts = std::make_shared<kit::Localizer>(home_.path() / "strings", std::vector<std::string>{"en"});
  parts.store = brand->defaults();
  auto tunnel = std::make_unique<FakeTunnelControl>();
  // The raw pointer is taken before ownership moves into the parts; `adjust` must therefore leave
  // parts.tunnel in place.
  tunnel_ = tunnel.get();
  parts.tunnel = std::move(tunnel);
  if (adjust) adjust(parts);
  context_ = std::make_unique<AppContext>(std::move(parts));
  // A quit request is only counted, so the test process lives on.
  scenes_ = std::make_unique<Scenes>(*context_, Scenes::Options{.quit = [this] { ++quits_; }, .useTray = false});
}

ShellFixture::~ShellFixture() {
  // The scenes refer to the context and go first; the brand is withdrawn once neither can read it.
  scenes_.reset();
  context_.reset();
  kit::BrandRuntime::install(nullptr);
}

std::unique_ptr<QQuickWindow> ShellFixture::showQml(const char* qml) {
  QQmlComponent component(&scenes_->engine());
  // The text comes from memory; the URL only serves as its base address and name in error
  // messages.
  component.setData(qml, QUrl::fromLocalFile(QString::fromStdString((shared_ / "test.qml").string())));
  std::unique_ptr<QObject> made(component.create());
  auto* window = qobject_cast<QQuickWindow*>(made.get());
  if (!window) {
    ADD_FAILURE() << "cannot make the window: " << component.errorString().toStdString();
    return nullptr;
  }
  // Ownership passes from the QObject pointer to the window pointer. The window comes from the
  // fixture's engine, so callers must destroy it before the fixture.
  made.release();
  std::unique_ptr<QQuickWindow> out(window);
  out->show();
  if (!waitFor([&] { return out->isExposed(); })) ADD_FAILURE() << "the window never showed";
  return out;
}

void ShellFixture::saveLightAndDark(QQuickWindow* window, const std::string& group, const std::string& name) {
  // Expects the light theme on entry, as nothing is written before this grab.
  saveScreenshot(window, group, name + "-light");
  writeSetting("theme", "dark");
  EXPECT_TRUE(waitFor([&] { return context().appearance().dark(); }));
  saveScreenshot(window, group, name + "-dark");
  writeSetting("theme", "light");
  EXPECT_TRUE(waitFor([&] { return !context().appearance().dark(); }));
}

void ShellFixture::writeSetting(const std::string& key, const std::string& value) {
  // A separate store object on the same folder, so the app has to notice the change as one from
  // outside; callers wait for its effect.
  auto other = kit::SharedDefaults::create(shared_, "group.com.sarnvpn");
  other->setObject(kit::Object(value), key);
}

}  // namespace sarn::app::testing

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig and GLib (Qt's event loop) keep process-wide caches they never free.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its exact C name; each line drops leaks whose stack
  // passes through that library.
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\n";
}
#endif
