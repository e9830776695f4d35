// Web sheets, the privacy page, the terms and "Manage on the web" for real: offscreen windows in
// the shell's engine, a recording opener, and cpp-httplib as the account service.
#include "ui_harness.hpp"
#include "web/web_states.hpp"

#include <sarnvpn/testing/recording_desktop.hpp>

#include <platform/testing/web_server.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <condition_variable>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;

constexpr const char* kWebGroup = "web";

// The shell with a recording opener.
struct WebRig {
  // The hook runs while ShellFixture is built. The raw pointer is taken before the opener moves
  // into the shell's parts, so `opener` is borrowed and must not be used once the shell is gone.
  // An empty cashierBase leaves the key as the caller gave it.
  explicit WebRig(ShellFixture::Keys keys = {}, std::string cashierBase = {}) {
    if (!cashierBase.empty()) keys.insert_or_assign("BrandCashierBase", cashierBase);
    shell = std::make_unique<ShellFixture>(keys, [this](AppContext::Parts& parts) {
      auto recording = std::make_unique<testing::RecordingUrlOpener>();
      opener = recording.get();
      parts.urlOpener = std::move(recording);
    });
  }
  std::unique_ptr<QQuickWindow> show(const char* qml) { return shell->showQml(qml); }
  // Writes the stored setting and waits until the appearance follows, so the next screenshot is
  // dark. ASSERT leaves only this function, so after a timeout the calling test runs on with the
  // failure recorded.
  void dark() {
    shell->writeSetting("theme", "dark");
    ASSERT_TRUE(waitFor([&] { return shell->context().appearance().dark(); }));
  }
  testing::RecordingUrlOpener* opener = nullptr;
  std::unique_ptr<ShellFixture> shell;
};

// A missing item yields "<missing>" instead of a crash, so a comparison with "" still proves that
// the item exists.
QString webTextOf(QQuickItem* item) { return item ? item->property("text").toString() : QString("<missing>"); }

constexpr const char* kSheet = R"(
import SarnVPN.Web
WebSheetWindow { url: "https://shop.example/plans/jp?ref=app" }
)";

TEST(WebSheet, HandsItsPageToTheBrowserOnceAndReopensItsOwnAddress) {
  WebRig rig;
  auto window = rig.show(kSheet);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->minimumSize(), QSize(720, 620));
  EXPECT_EQ(window->size(), QSize(860, 760));
  const std::string url = "https://shop.example/plans/jp?ref=app";
  // Nothing has been clicked yet: showing the sheet alone must hand the page over.
  ASSERT_TRUE(waitFor([&] { return rig.opener->opened().size() == 1; })) << "shown, the page goes to the browser";
  EXPECT_EQ(rig.opener->opened().front(), url);
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "host")), "shop.example");
  auto* address = find<QQuickItem>(window.get(), "address");
  // The address line carries the whole URL with its query, while the host line above shows only
  // "shop.example".
  EXPECT_EQ(webTextOf(address).toStdString(), url);
  EXPECT_TRUE(address->property("selectByMouse").toBool());
  EXPECT_EQ(address->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "openInBrowser")), "Open in Browser");
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "done")), "Done");
  saveScreenshot(window.get(), kWebGroup, "sheet-light");

  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "openInBrowser")));
  // One entry comes from showing the sheet and one from the button, both the unchanged address.
  EXPECT_EQ(rig.opener->opened(), (std::vector<std::string>{url, url}));
  EXPECT_TRUE(window->isVisible()) << "the sheet stays open";

  // Hidden and shown again, the page is not handed over again.
  window->hide();
  window->show();
  // Exposure and one more round of events give a wrong second hand-over the chance to be recorded
  // before the count is read. It must stay at 2.
  ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.opener->opened().size(), 2u);

  rig.dark();
  saveScreenshot(window.get(), kWebGroup, "sheet-dark");
  // A key press needs an active window, so the sheet is activated and waited for before Return is
  // sent.
  window->requestActivate();
  ASSERT_TRUE(waitFor([&] { return window->isActive(); }));
  QTest::keyClick(window.get(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); })) << "Return is the sheet's default action";
}

TEST(WebSheet, DoneClosesTheSheetAndAFileAddressIsNeverOpened) {
  WebRig rig;
  auto window = rig.show(R"(
import SarnVPN.Web
WebSheetWindow { url: "file:///etc/passwd" }
)");
  ASSERT_TRUE(window);
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "openInBrowser")));
  QCoreApplication::processEvents();
  // An empty list covers both ways out: the hand-over when the sheet is shown and the click on the
  // button.
  EXPECT_TRUE(rig.opener->opened().empty()) << "a file: address is refused";
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "host")), "");
  saveScreenshot(window.get(), kWebGroup, "sheet-file-refused");
  // A refused address must not trap the user, so Done still has to close the sheet.
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "done")));
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
}

constexpr const char* kPrivacy = R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Web
ShellWindow {
    width: 860; height: 760
    PrivacyPolicyView { anchors.fill: parent }
}
)";

TEST(PrivacyPolicy, IsTheSitesPrivacyPageOrAPlainPlaceholder) {
  {
    WebRig rig(ShellFixture::Keys{{"BrandWebLinkHosts", " Site.Example , shop.example"}});
    auto window = rig.show(kPrivacy);
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitFor([&] { return rig.opener->opened() == std::vector<std::string>{"https://site.example/privacy"}; }));
    EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "host")), "site.example");
    EXPECT_EQ(find<QQuickItem>(window.get(), "privacyPlaceholder"), nullptr);
    saveScreenshot(window.get(), kWebGroup, "privacy-light");
  }
  // Two ways of having no host: an empty value and a variable reference that was left unreplaced.
  // Both must give the placeholder and open nothing.
  for (const char* hosts : {"", "$(WEB_HOSTS)"}) {
    WebRig rig(ShellFixture::Keys{{"BrandWebLinkHosts", hosts}});
    auto window = rig.show(kPrivacy);
    ASSERT_TRUE(window);
    EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "privacyPlaceholder")), "Privacy Policy") << hosts;
    EXPECT_EQ(find<QQuickItem>(window.get(), "webSheet"), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.opener->opened().empty());
    // Only the empty value is photographed. The other one should show the same page and would use
    // the same file names.
    if (*hosts == '\0') {
      saveScreenshot(window.get(), kWebGroup, "privacy-placeholder-light");
      rig.dark();
      saveScreenshot(window.get(), kWebGroup, "privacy-placeholder-dark");
    }
  }
}

// The window counts the view's dismissed signal in a property, which the test can read from C++
// without connecting to the signal.
constexpr const char* kTerms = R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Web
ShellWindow {
    id: w
    property int dismissals: 0
    width: 560; height: 720
    TermsOfUseView { anchors.fill: parent; onDismissed: w.dismissals++ }
}
)";

TEST(TermsOfUse, ShowsTheTermsWithTheNameTwiceAndOnlyTheFootnoteSelectable) {
  // The name mixes a non-ASCII letter, markup and a plus sign, so any escaping, tag handling or
  // altered character on its way to the page breaks the literal count below.
  const QString name = "Ørsted <b>VPN</b>+";
  WebRig rig(ShellFixture::Keys{{"BrandDisplayName", name.toStdString()}});
  auto window = rig.show(kTerms);
  ASSERT_TRUE(window);
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "title")), "Terms of Use");
  EXPECT_EQ(webTextOf(find<QQuickItem>(window.get(), "effectiveDate")), "Effective date: 27 August 2026");
  int count = 0;
  const char* headings[] = {"Agreement", "What the app does", "Acceptable use", "No warranty", "Changes"};
  for (int i = 0; i < 5; ++i) {
    // Sections are named by position, section.0 to section.4, so this loop also fixes the order of
    // the headings.
    auto* section = find<QQuickItem>(window.get(), ("section." + std::to_string(i)).c_str());
    ASSERT_NE(section, nullptr) << i;
    auto* heading = find<QQuickItem>(section, "heading");
    auto* body = find<QQuickItem>(section, "body");
    EXPECT_EQ(webTextOf(heading), headings[i]);
    // Summed over all five bodies: the test fixes how often the name occurs, not in which section.
    count += webTextOf(body).count(name);
    // Plain texts that cannot be selected.
    for (QQuickItem* t : {heading, body}) {
      // QQuickTextEdit is the class behind QML's TextEdit, whose text can be selected. Headings
      // and bodies must not be one, and the footnote below must.
      EXPECT_FALSE(t->inherits("QQuickTextEdit"));
      EXPECT_EQ(t->property("textFormat").toInt(), int(Qt::PlainText));
    }
  }
  EXPECT_EQ(count, 2) << "the product name appears twice, as it reads";
  auto* footnote = find<QQuickItem>(window.get(), "footnote");
  ASSERT_NE(footnote, nullptr);
  EXPECT_TRUE(footnote->inherits("QQuickTextEdit"));
  EXPECT_TRUE(footnote->property("selectByMouse").toBool());
  EXPECT_TRUE(footnote->property("text").toString().startsWith("Apple's standard licence terms also apply: https://"));
  saveScreenshot(window.get(), kWebGroup, "terms-light");
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "done")));
  EXPECT_EQ(window->property("dismissals").toInt(), 1);
  rig.dark();
  saveScreenshot(window.get(), kWebGroup, "terms-dark");
}

// The hand-off route, holding its reply until released.
class AccountService {
 public:
  AccountService() {
    // The request is counted before the wait, and waiting gives up the mutex. That lets requests()
    // return 1 while the reply is still held, which is the moment the busy state is examined.
    server_.routes().Post("/api/v1/auth/handoff", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++requests_;
      // The flag is never reset, so a request arriving after release() is answered at once instead
      // of waiting for a notification already sent.
      released_.wait(lock, [this] { return released_flag_; });
      res.status = 200;
      res.set_content(R"({"url":"https://site.example/welcome?t=1"})", "application/json");
    });
    server_.start();
  }
  // Lets a held reply go when a failed ASSERT ends the test before it calls release() itself.
  ~AccountService() { release(); }
  std::string base() const { return server_.base(); }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_flag_ = true;
    }
    // Notified after the lock is dropped, so the woken handler can take the mutex straight away.
    released_.notify_all();
  }

 private:
  platform::testing::TestWebServer<> server_;
  std::mutex mu_;
  std::condition_variable released_;
  bool released_flag_ = false;
  int requests_ = 0;
};

TEST(ManageOnWeb, OneRequestWhileBusyThenTheSignInLinkOpens) {
  AccountService service;
  // The rig is declared after the service and so destroyed first: the shell is gone before the
  // server it talks to.
  WebRig rig(ShellFixture::Keys{{"BrandWebLinkHosts", "site.example"}}, service.base());
  auto window = rig.show(R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Web
ShellWindow {
    width: 320; height: 80
    ManageOnWebRow { x: 20; y: 28 }
}
)");
  ASSERT_TRUE(window);
  auto* row = find<QQuickItem>(window.get(), "manageOnWeb");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->property("handOffState").value<QObject*>()->property("available").toBool());
  ASSERT_TRUE(click(row));
  ASSERT_TRUE(waitFor([&] { return service.requests() == 1; }));
  EXPECT_TRUE(row->property("busy").toBool());
  EXPECT_FALSE(row->isEnabled());
  auto* spinner = find<QQuickItem>(window.get(), "busyIndicator");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  saveScreenshot(window.get(), kWebGroup, "manage-on-web-busy");
  // Two more clicks while the reply is held. A request caused by either would raise the count that
  // is checked once the row is idle again.
  ASSERT_TRUE(click(row));
  ASSERT_TRUE(click(row));
  service.release();
  ASSERT_TRUE(waitFor([&] { return !row->property("busy").toBool(); }, std::chrono::seconds(20)));
  EXPECT_EQ(service.requests(), 1);
  // The link comes from the reply's "url" and is opened exactly once.
  EXPECT_EQ(rig.opener->opened(), std::vector<std::string>{"https://site.example/welcome?t=1"});
  EXPECT_FALSE(spinner->isVisible());
  saveScreenshot(window.get(), kWebGroup, "manage-on-web");
}

}  // namespace
}  // namespace sarn::app
