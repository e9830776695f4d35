// The desktop around the app, for real: the appearance portal on a private session bus (a small
// test portal answers Read and emits SettingChanged), the clipboard, and the URL opener with a
// recording xdg-open first in PATH.
#include "shell/desktop_services_qt.hpp"
#include "shell/system_appearance.hpp"
#include "ui_harness.hpp"

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMimeData>
#include <QPalette>
#include <QQuickItem>
#include <QTimer>

#include <fstream>
#include <map>
#include <optional>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// A desktop portal's Settings interface with values the test sets. `silent` leaves Read calls
// unanswered; `failing` answers them with the portal's not-found error.
class TestPortal final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit TestPortal(QDBusConnection bus) : bus_(std::move(bus)) {}
  bool silent = false;
  bool failing = false;
  // Raised before `silent` and `failing` are looked at, so a test can see that the question
  // arrived even when no value goes back.
  int reads = 0;
  // Keyed by namespace and key. A setting that isn't in here gets the not-found error.
  std::map<std::pair<QString, QString>, QVariant> values;

  // Stores the value before sending the signal, so a Read made in response already gets the new
  // one. The signal wraps the value in one variant, whereas Read's answer has two.
  void change(const QString& ns, const QString& key, const QVariant& value) {
    values[{ns, key}] = value;
    QDBusMessage signal = QDBusMessage::createSignal(SystemAppearance::kPath, SystemAppearance::kInterface, "SettingChanged");
    signal << ns << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

 public Q_SLOTS:
  QDBusVariant Read(const QString& ns, const QString& key, const QDBusMessage& message) {
    ++reads;
    // A reply marked as delayed keeps Qt from sending the return value, so the empty one returned
    // here never reaches the caller.
    if (silent) {
      message.setDelayedReply(true);  // and never answered
      return {};
    }
    const auto it = values.find({ns, key});
    if (failing || it == values.end()) {
      message.setDelayedReply(true);  // the error below is the answer
      bus_.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found"));
      return {};
    }
    // Read answers a variant holding the value's variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(it->second)));
  }

 private:
  QDBusConnection bus_;
};

// Only the variable's presence counts, not its value. On a user's own session bus the portal's
// name would usually belong to the real desktop portal, so the tests that need it skip without a
// private bus.
bool privateBus() { return std::getenv("SARN_TEST_PRIVATE_BUS") != nullptr; }

// The portal on a connection of its own, under the portal's well-known name.
struct Portal {
  // A connection with a name of its own makes the portal a separate client of the bus. It must be
  // declared before `portal`, which is built from it.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "test-portal");
  TestPortal portal{bus};
  Portal() {
    EXPECT_TRUE(bus.isConnected());
    // The object is in place before the name is taken, so a client that reacts to the name finds
    // something to call.
    EXPECT_TRUE(bus.registerObject(SystemAppearance::kPath, &portal, QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(bus.registerService(SystemAppearance::kService));
  }
  ~Portal() {
    // Undone in reverse: first the name, then the object. Dropping the named connection lets the
    // next Portal connect afresh under the same name.
    bus.unregisterService(SystemAppearance::kService);
    bus.unregisterObject(SystemAppearance::kPath);
    QDBusConnection::disconnectFromBus("test-portal");
  }
};

// A desktop portal's OpenURI: each call's request answers `response` (0 opened, 1 refused), or the
// call itself fails with `failing`.
class TestOpenURI final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")
 public:
  explicit TestOpenURI(QDBusConnection bus) : bus_(std::move(bus)) {}
  uint response = 0;
  bool failing = false;
  // Holds the URI of each call, including those that are then answered with an error.
  QStringList uris;

 public Q_SLOTS:
  QDBusObjectPath OpenURI(const QString&, const QString& uri, const QVariantMap& options, const QDBusMessage& message) {
    uris << uri;
    if (failing) {
      message.setDelayedReply(true);
      bus_.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "No OpenURI here"));
      return {};
    }
    // Builds the request path that a portal client can work out beforehand: the caller's bus name
    // without its colon, dots turned to underscores, then its token. A caller ":1.42" with token
    // "t7" gets a path ending in "request/1_42/t7".
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    const QString path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + options.value("handle_token").toString();
    // Put off to a later turn of the event loop, so the method's own reply goes out before the
    // Response. `response` is copied now, so a later change to it can't alter this answer.
    QTimer::singleShot(0, this, [this, path, code = response] {
      QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
      signal << code << QVariantMap();
      bus_.send(signal);
    });
    return QDBusObjectPath(path);
  }

 private:
  QDBusConnection bus_;
};

constexpr const char* kAppearanceNs = "org.freedesktop.appearance";
constexpr const char* kInterfaceNs = "org.gnome.desktop.interface";

TEST(DesktopPortal, TheSchemeFlipsThePageBackgroundWithoutReloadingIt) {
  if (!privateBus()) GTEST_SKIP() << "needs dbus-run-session (a private session bus)";
  testing::ensureApplication();
  // The portal and its values must be there before the shell is built, as the shell asks for them
  // when it starts.
  Portal portal;
  // 1 asks for dark and 2, sent further down, for light. The value must travel as an unsigned
  // integer; the next test sends a string and expects it to be ignored.
  portal.portal.values[{kAppearanceNs, "color-scheme"}] = QVariant::fromValue(uint(1));
  portal.portal.values[{kInterfaceNs, "enable-animations"}] = true;
  ShellFixture shell(ShellFixture::Keys{{"BrandStyle", "rings"}});
  ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark(); })) << "the portal's dark preference applies";
  EXPECT_FALSE(shell.context().appearance().reduceMotion());
  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  ASSERT_TRUE(main && waitFor([&] { return main->isExposed(); }));
  auto* detail = find<QQuickItem>(main, "detail");
  ASSERT_NE(detail, nullptr);
  // The pointer is kept to be compared after the change: a reloaded page would be a different
  // object.
  QQuickItem* page = detail->property("item").value<QQuickItem*>();
  ASSERT_NE(page, nullptr);
  // Four pixels in from the page's bottom right corner, where bare background shows. The grab uses
  // window coordinates, so the point is mapped to the scene: a page of 800 by 600 placed at (200,
  // 0) gives (996, 596).
  const QPoint corner = page->mapToScene(QPointF(page->width() - 4, page->height() - 4)).toPoint();
  const Palette palette(BrandStyle::rings);
  EXPECT_EQ(rgb(main->grabWindow().pixelColor(corner)), palette.appBackground().dark.rounded255());
  saveScreenshot(main, "desktop", "portal-dark");

  portal.portal.change(kAppearanceNs, "color-scheme", QVariant::fromValue(uint(2)));
  ASSERT_TRUE(waitFor([&] { return !shell.context().appearance().dark(); })) << "SettingChanged applies";
  EXPECT_EQ(rgb(main->grabWindow().pixelColor(corner)), palette.appBackground().light.rounded255());
  EXPECT_EQ(detail->property("item").value<QQuickItem*>(), page) << "the page was repainted, not reloaded";
  saveScreenshot(main, "desktop", "portal-light");

  // The two settings have opposite senses: animations off means reduced motion on.
  portal.portal.change(kInterfaceNs, "enable-animations", false);
  ASSERT_TRUE(waitFor([&] { return shell.context().appearance().reduceMotion(); }));
  // "theme" still forces its appearance over the portal's.
  shell.writeSetting("theme", "dark");
  ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark(); }));
  portal.portal.change(kAppearanceNs, "color-scheme", QVariant::fromValue(uint(2)));
  // This wait is meant to run out. For 300 ms the portal's light preference must not get past the
  // stored "dark".
  EXPECT_FALSE(waitFor([&] { return !shell.context().appearance().dark(); }, std::chrono::milliseconds(300)));
}

TEST(DesktopPortal, ErrorsSilenceAndOddValuesKeepTheFallback) {
  if (!privateBus()) GTEST_SKIP() << "needs dbus-run-session (a private session bus)";
  testing::ensureApplication();
  // The expected fallback is worked out from the application's own palette, so the test doesn't
  // depend on the platform's theme: a window color below half lightness counts as dark.
  const bool windowDark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
  const struct {
    const char* name;
    bool silent, failing;
    QVariant scheme;
  } cases[] = {
      {"silent", true, false, {}},
      {"error", false, true, {}},
      {"no preference", false, false, QVariant::fromValue(uint(0))},
      {"unknown value", false, false, QVariant::fromValue(uint(7))},
      {"wrong type", false, false, QVariant(QStringLiteral("dark"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal portal;
    portal.portal.silent = c.silent;
    portal.portal.failing = c.failing;
    // The silent and error cases carry an invalid variant, which leaves the setting out of the
    // portal.
    if (c.scheme.isValid()) portal.portal.values[{kAppearanceNs, "color-scheme"}] = c.scheme;
    // A string where a boolean belongs, in all the cases: it must not turn reduced motion on.
    portal.portal.values[{kInterfaceNs, "enable-animations"}] = QStringLiteral("no");
    ShellFixture shell;
    // Constructing the context never waits for the portal: the fallback is there at once.
    EXPECT_EQ(shell.context().appearance().dark(), windowDark);
    bool loopRan = false;
    // A zero timer fires only when the event loop turns, so this shows that an unanswered call
    // doesn't block the loop.
    QTimer::singleShot(0, [&] { loopRan = true; });
    // Two reads, one for the color scheme and one for animations. They count even when the portal
    // stays silent.
    ASSERT_TRUE(waitFor([&] { return portal.portal.reads == 2; })) << "both settings are asked for";
    ASSERT_TRUE(waitFor([&] { return loopRan; }));
    waitFor([] { return false; }, std::chrono::milliseconds(200));  // let any answer arrive
    EXPECT_EQ(shell.context().appearance().dark(), windowDark);
    EXPECT_FALSE(shell.context().appearance().reduceMotion());
  }
}

TEST(Clipboard, SetsTextAndEmptyTextReplacesTheOld) {
  testing::ensureApplication();
  SystemClipboard clipboard;
  clipboard.setText("sarn diagnostics\nline 2");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "sarn diagnostics\nline 2");
  clipboard.setText("");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  // `text()` gives an empty string both for empty text and for a cleared clipboard, so only the
  // MIME data tells them apart.
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->hasText()) << "an empty text is on the clipboard, not nothing";
}

TEST(UrlOpener, OnlyWebAndMailLinksReachXdgOpen) {
  testing::ensureApplication();
  platform::testing::TempDir tmp;
  const auto record = tmp.path() / "opened";
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // Records the number of arguments and the first one. A URL split at its space would show up as
    // a line starting with "2|".
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Kept to be restored at the end. The script's folder goes in front of it, so the script is
  // found before an installed xdg-open.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  XdgUrlOpener opener;
  std::optional<bool> completion;
  EXPECT_FALSE(opener.open("file:///etc/passwd", [&](bool ok) { completion = ok; }));
  // Checked without a wait: a refused link gets its answer before `open` returns.
  EXPECT_EQ(completion, false);
  EXPECT_FALSE(opener.open("FILE:///home"));
  // Emptied so that the wait below can't be met by the answer to the first call.
  completion.reset();
  // A shell would split this at the space and act on the ampersand and the `$(id)`. It must arrive
  // unchanged as a single argument.
  EXPECT_TRUE(opener.open("https://example.com/path?q=a b&c=$(id)", [&](bool ok) { completion = ok; }));
  ASSERT_TRUE(waitFor([&] { return completion.has_value(); })) << "the answer comes once the opener exits";
  EXPECT_EQ(completion, true);
  EXPECT_TRUE(opener.open("mailto:help@example.com"));
  const auto lines = [&] {
    std::ifstream in(record);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return lines().size() == 2; })) << "xdg-open ran for the two allowed links";
  std::vector<std::string> got = lines();
  // The two programs run on their own and may write in either order, hence the sort.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1|https://example.com/path?q=a b&c=$(id)", "1|mailto:help@example.com"}))
      << "one argument each, passed through untouched";

  // Without an opener installed: false, nothing started.
  ::setenv("PATH", tmp.path().c_str(), 1);
  // PATH is now the folder above `bin`, which holds no xdg-open.
  EXPECT_FALSE(XdgUrlOpener().open("https://example.com"));
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(lines().size(), 2u);
}

// With a portal on the bus, its request's Response is the answer; a portal without OpenURI leaves
// it to the opener program.
TEST(UrlOpener, PortalResponseAnswersAndAFailedCallFallsBack) {
  if (!privateBus()) GTEST_SKIP() << "needs dbus-run-session (a private session bus)";
  testing::ensureApplication();
  platform::testing::TempDir tmp;
  const auto opener = tmp.path() / "opener";
  const auto record = tmp.path() / "ran";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "test-openuri");
  TestOpenURI portal(bus);
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
  // `opened` is the answer expected and `ran` tells whether the opener program was started. Only a
  // failed call falls back to the program; a refusal by the portal is final, so response 1 answers
  // false and starts nothing.
  const struct {
    const char* name;
    uint response;
    bool failing;
    bool opened;
    bool ran;
  } cases[] = {{"response 0", 0, false, true, false}, {"response 1", 1, false, false, false}, {"no OpenURI", 0, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left from an earlier case would make the check for `ran` true by mistake.
    std::filesystem::remove(record);
    portal.response = c.response;
    portal.failing = c.failing;
    // The patience is longer than the 20-second wait below, so a program that hangs can't pass as
    // opened in time.
    XdgUrlOpener xdg(QString::fromStdString(opener.string()), std::chrono::seconds(30));
    std::optional<bool> answer;
    EXPECT_TRUE(xdg.open("https://example.com/a?b=c", [&](bool ok) { answer = ok; }));
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*answer, c.opened);
    EXPECT_EQ(portal.uris.last(), "https://example.com/a?b=c");
    EXPECT_EQ(std::filesystem::exists(record), c.ran);
  }
  // A refused scheme reaches neither.
  const auto calls = portal.uris.size();
  EXPECT_FALSE(XdgUrlOpener(QString::fromStdString(opener.string())).open("file:///etc/passwd"));
  EXPECT_EQ(portal.uris.size(), calls);
  bus.unregisterService("org.freedesktop.portal.Desktop");
  bus.unregisterObject("/org/freedesktop/portal/desktop");
  QDBusConnection::disconnectFromBus("test-openuri");
}

// The opener's exit status is the answer; one still running after its patience counts as opened.
TEST(UrlOpener, XdgOpenAnswersByItsExit) {
  testing::ensureApplication();
  platform::testing::TempDir tmp;
  const struct {
    const char* name;
    const char* body;
    std::chrono::milliseconds patience;
    bool opened;
  } cases[] = {
      {"exits 0", "exit 0", std::chrono::seconds(30), true},
      {"exits 3", "exit 3", std::chrono::seconds(30), false},
      {"hangs", "exec sleep 60", std::chrono::milliseconds(200), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = tmp.path() / ("opener-" + std::to_string(++n));
    {
      // The scope closes the script before it is run: Linux refuses to execute a file that is
      // still open for writing.
      std::ofstream script(program);
      script << "#!/bin/sh\n" << c.body << "\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The hanging script sleeps for 60 seconds, longer than the 40-second wait below, so its
    // answer can come only from the patience of 200 ms.
    XdgUrlOpener opener(QString::fromStdString(program.string()), c.patience);
    std::optional<bool> answer;
    // Counts the calls of the callback, since a repeated answer wouldn't show in `answer` alone.
    int answers = 0;
    EXPECT_TRUE(opener.open("https://example.com/", [&](bool ok) {
      answer = ok;
      ++answers;
    }));
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, std::chrono::seconds(40)));
    EXPECT_EQ(*answer, c.opened);
    EXPECT_EQ(answers, 1);
  }
}

}  // namespace
}  // namespace sarn::app

#include "desktop_ui_test.moc"
