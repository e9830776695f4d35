// The Account page, the sign-in sheet and the account card for real: offscreen windows in the
// shell's engine, the local account service over HTTP, the private-file keychain and the app's
// defaults in temporary folders, a recording opener and clipboard. Screenshots in light and dark.
#include "ui_harness.hpp"

#include <sarnvpn/settings/app_defaults.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <account_service/account_service.hpp>
#include <platform/linux/secret_file_store.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <mutex>

namespace sarn::app {
namespace {

using account_service::AccountService;
using account_service::Reply;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;
using namespace std::chrono_literals;

// The subfolder that this file's screenshots share.
constexpr const char* kGroup = "account";

// A missing item reads as "<missing>", so a failed comparison tells it apart from an empty text.
// It also counts as non-empty in waits for a text to appear.
QString textOf(QObject* item) { return item ? item->property("text").toString() : QString("<missing>"); }
// Absent and hidden both give false, so EXPECT_FALSE(shows(...)) holds for either.
bool shows(QQuickItem* item) { return item && item->isVisible(); }
// Types the text, one key at a time, into the window's focused item.
void typeText(QWindow* window, const std::string& text) {
  for (char c : text) QTest::keyClick(window, c);
}

// The visible top-level window named `name`.
QQuickWindow* topWindow(const char* name) {
  // Hidden windows are passed over, so a null result also serves the tests as the sign that a
  // dialog has closed, even if its object still exists.
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

// Joins the shell fixture to a local account service and swaps the desktop-facing parts for
// recorders and temporary files. A test drives the page through its window, then checks the effect
// on the service, the recorders or the context. The raw opener and clipboard pointers are owned by
// the parts handed to the shell, so they are of use only while the shell lives.
struct AccountRig {
  explicit AccountRig(ShellFixture::Keys keys = {{"BrandWebLinkHosts", "site.example"}}) {
    // The callback and mailedCode take the same lock, so a code may arrive while the test is
    // polling for it.
    service.onCode([this](const std::string&, const std::string& code) {
      std::lock_guard guard(lock);
      mailed = code;
    });
    // The service address replaces whatever the caller gave, whereas the version keys below use
    // insert and so leave a caller's own values alone.
    keys.insert_or_assign("BrandCashierBase", service.base());
    keys.insert({"CFBundleShortVersionString", "2.4.1"});
    keys.insert({"CFBundleVersion", "317"});
    // The lambda runs inside the ShellFixture constructor, before `shell` is assigned, so it must
    // not call context().
    shell = std::make_unique<ShellFixture>(keys, [this](AppContext::Parts& parts) {
      auto recording = std::make_unique<testing::RecordingUrlOpener>();
      opener = recording.get();
      parts.urlOpener = std::move(recording);
      auto board = std::make_unique<testing::RecordingClipboard>();
      clipboard = board.get();
      parts.clipboard = std::move(board);
      // Secrets and app defaults both live under this rig's own temporary folder, so each test
      // starts without an account and leaves the user's files alone.
      parts.keychain = std::make_unique<SecretStoreKeychain>(
          nullptr, std::make_shared<platform::linux_impl::SecretFileStore>(
                       platform::linux_impl::SecretFileStore::Options{.directory = dir.path() / "keychain"}));
      parts.appDefaults = AppDefaults::open(dir.path() / "config");
    });
  }
  AppContext& context() { return shell->context(); }
  // Returns once the device id has a text, so tests do not compare a page that is still filling
  // in. The result is null when the window could not be made, which callers assert.
  std::unique_ptr<QQuickWindow> showPage() {
    auto window = shell->showQml(R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Account
ShellWindow {
    width: 640; height: 620
    AccountPage { objectName: "page"; anchors.fill: parent }
}
)");
    if (window) waitFor([&] { return !textOf(find<QQuickItem>(window.get(), "deviceID")).isEmpty(); });
    return window;
  }
  void dark() {
    shell->writeSetting("theme", "dark");
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(waitFor([&] { return context().appearance().dark(); }));
  }
  void light() {
    shell->writeSetting("theme", "light");
    ASSERT_TRUE(waitFor([&] { return !context().appearance().dark(); }));
  }
  // Both appearances of a window.
  void screenshots(QQuickWindow* window, const std::string& name) {
    // Sets the light theme first, so the file names fit whichever theme was active, and returns to
    // light for the steps that follow.
    light();
    // Lets pending bindings and layout work settle before the grab.
    QCoreApplication::processEvents();
    saveScreenshot(window, kGroup, name + "-light");
    dark();
    QCoreApplication::processEvents();
    saveScreenshot(window, kGroup, name + "-dark");
    light();
  }
  // Returns a copy made under the lock; it is empty until the service has sent a code.
  std::string mailedCode() {
    std::lock_guard guard(lock);
    return mailed;
  }

  platform::testing::TempDir dir{"sarn-account-ui"};
  // The options are filled in by a lambda called on the spot, because a member initializer takes a
  // single expression. The site host matches the default BrandWebLinkHosts.
  AccountService service{[] {
    account_service::Options o;
    o.siteHost = "site.example";
    return o;
  }()};
  std::mutex lock;
  std::string mailed;
  testing::RecordingUrlOpener* opener = nullptr;
  testing::RecordingClipboard* clipboard = nullptr;
  // Declared last and so destroyed first, while the service and the temporary folder that its
  // parts use still exist.
  std::unique_ptr<ShellFixture> shell;
};

// Signed out with a web host configured, the page offers both signing in and the web hand-off. The
// privacy policy goes out to the browser, while the terms open inside the window.
TEST(AccountPage, SignedOutWithWebHosts) {
  AccountRig rig;
  auto window = rig.showPage();
  ASSERT_TRUE(window);
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "accountSection")));
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "signInRow")));
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "accountRow")));
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "signInLine")), "Sign in with your email to keep your eSIMs on every device.");
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "manageOnWeb")));
  const std::string cid = rig.context().clientID().current();
  // The page shows the first eight characters and an ellipsis: an id starting 0123456789 reads
  // 01234567….
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "deviceID")).toStdString(), cid.substr(0, 8) + "\u2026");
  // Composed from the two bundle keys the rig supplies, the short version and the build in
  // brackets.
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "version")), "2.4.1 (317)");
  EXPECT_EQ(find<QQuickItem>(window.get(), "aboutSection")->property("title").toString(), "About SarnVPN");
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "termsRow")));
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "privacyRow")));
  // The recorder catches the address instead of starting a browser. Comparing the whole list also
  // catches a second, unwanted opening.
  EXPECT_EQ(rig.opener->opened(), std::vector<std::string>{"https://site.example/privacy"});
  rig.screenshots(window.get(), "page-signed-out");

  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "termsRow")));
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "termsOfUse")); }));
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "done")));
  // "done" must lead back to the page, still signed out.
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "signInRow")); }));
}

// The web host is the same as in the signed-out test, so it is the differing BrandCashierKey that
// hides the account section and the web link.
TEST(AccountPage, AnotherBrandShowsOnlyAbout) {
  AccountRig rig({{"BrandWebLinkHosts", "site.example"}, {"BrandCashierKey", "otherbrand"}});
  auto window = rig.showPage();
  ASSERT_TRUE(window);
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "accountSection")));
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "signIn")));
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "manageOnWeb")));
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "aboutSection")));
  rig.screenshots(window.get(), "page-other-brand");
}

TEST(AccountPage, WithoutWebHostsNoHandOffAndNoPrivacyPolicy) {
  // The empty map is passed explicitly because the default argument would bring the site.example
  // host back.
  AccountRig rig(ShellFixture::Keys{});
  auto window = rig.showPage();
  ASSERT_TRUE(window);
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "signInRow")));
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "manageOnWeb")));
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "privacyRow")));
  // The terms do not depend on a web host, unlike the privacy policy.
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "termsRow")));
  rig.screenshots(window.get(), "page-no-hosts");
}

// Takes one sheet through its stages in order: address, code with cool-down, wrong code, expired
// code, new code. Each step starts from the state the last one left, so they cannot be reordered.
TEST(SignInSheet, StagesCoolDownErrorAndNotice) {
  AccountRig rig;
  auto window = rig.shell->showQml(R"(
import QtQuick
import SarnVPN.Account
SignInSheet {}
)");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->minimumSize(), QSize(420, 520));
  EXPECT_EQ(window->modality(), Qt::WindowModal);
  // The object behind the sheet is read through its properties by name, which needs no knowledge
  // of its C++ type.
  auto* state = window->property("signIn").value<QObject*>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "subtitle")), "Use the same email address as on site.example.");
  // With an empty field there is nothing valid to send, so the button starts disabled.
  EXPECT_FALSE(find<QQuickItem>(window.get(), "sendCode")->isEnabled());
  rig.screenshots(window.get(), "sheet-email");

  // Typed into the field, as the user would.
  auto* field = find<QQuickItem>(window.get(), "emailField");
  // An item gets active focus only while its window is active, and the later check on the code
  // field depends on that.
  window->requestActivate();
  ASSERT_TRUE(waitFor([&] { return window->isActive(); }));
  field->forceActiveFocus();
  typeText(window.get(), "  Me@Example.COM ");
  EXPECT_TRUE(state->property("emailValid").toBool());
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "sendCode")));
  ASSERT_TRUE(waitFor([&] { return state->property("codeStage").toBool(); }));
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(window.get(), "codeField")->hasActiveFocus(); }));
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "sentEmail")), "me@example.com");
  // Read before the screenshots, because the wait counts down while they are taken.
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "resendWait")), "Resend code in 0:30");
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "resendCode")));
  rig.screenshots(window.get(), "sheet-code-cool-down");

  // A wrong code: the boxes empty and turn red.
  rig.service.http().script(std::string(CashierApi::kVerifyPath), Reply::json({{"detail", "wrong code"}}, 401));
  // No button is pressed: the sixth digit submits the code, and the blanks between the digits must
  // not get in the way. The scripted 401 answers in place of the service's own check.
  typeText(window.get(), "1 2 3 4 5 6");
  ASSERT_TRUE(waitFor([&] { return !state->property("error").toString().isEmpty(); }));
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "codeError")->findChild<QObject*>("errorText")),
            "That code isn't right. Check the email and try again.");
  // The field is emptied but keeps the focus, so the next code can be typed straight away.
  EXPECT_EQ(state->property("code").toString(), "");
  rig.screenshots(window.get(), "sheet-error");

  // An expired code offers a new one at once; a new one brings the notice.
  rig.service.http().script(std::string(CashierApi::kVerifyPath),
                            Reply::json({{"detail", "code expired or not requested"}}, 401));
  // The status is 401 again; only the detail text differs from the wrong code. It must end the
  // cool-down at once, since waitFor gives up after five seconds, well short of the thirty-second
  // count.
  typeText(window.get(), "654321");
  ASSERT_TRUE(waitFor([&] { return state->property("resendWait").toInt() == 0; }));
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "resendCode")); }));
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "resendCode")));
  ASSERT_TRUE(waitFor([&] { return state->property("notice").toString() == "New code sent."; }));
  rig.screenshots(window.get(), "sheet-notice");
  // One start request from "sendCode" and one from "resendCode"; the two refused codes must not
  // have caused more.
  EXPECT_EQ(rig.service.http().count(CashierApi::kStartPath), 2u);
}

// Sign in with the code the service mails, open the card, delete the account: the page shows the
// new device id, and the shared store's "cid" (what the tunnel side reads) holds it.
TEST(AccountFlow, SignInOpenTheCardAndDelete) {
  AccountRig rig;
  auto window = rig.showPage();
  ASSERT_TRUE(window);
  // Kept now because deleting the account replaces the id, and both the page and the request body
  // are compared with it later.
  const std::string oldID = rig.context().clientID().current();
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "signIn")));
  QQuickWindow* sheet = nullptr;
  // The condition stores the window it finds in `sheet`, so the pointer is set once the wait
  // succeeds. Exposure is part of it, as the sheet is about to be activated and typed into.
  ASSERT_TRUE(waitFor([&] { return (sheet = topWindow("signInSheet")) != nullptr && sheet->isExposed(); }));
  sheet->requestActivate();
  ASSERT_TRUE(waitFor([&] { return sheet->isActive(); }));
  find<QQuickItem>(sheet, "emailField")->forceActiveFocus();
  typeText(sheet, "me@example.com");
  // Return submits the address here, where the sheet test uses the button.
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !rig.mailedCode().empty(); }, 10s));
  auto* state = sheet->property("signIn").value<QObject*>();
  // The service can hand out the code before the sheet has dealt with the reply, so the stage and
  // the focus are awaited separately before typing.
  ASSERT_TRUE(waitFor([&] { return state->property("codeStage").toBool(); }));
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(sheet, "codeField")->hasActiveFocus(); }));
  typeText(sheet, rig.mailedCode());
  // The message is evaluated only if the wait fails, that is, while the sheet is still open and
  // `state` can still be read.
  ASSERT_TRUE(waitFor([&] { return topWindow("signInSheet") == nullptr; }, 10s))
      << "the sheet closes itself; code " << state->property("code").toString().toStdString() << ", error "
      << state->property("error").toString().toStdString();
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "accountRow")); }));
  EXPECT_EQ(textOf(find<QQuickItem>(window.get(), "accountEmail")), "me@example.com");
  rig.screenshots(window.get(), "page-signed-in");

  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "accountRow")));
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "accountView")); }));
  auto* code = find<QQuickItem>(window.get(), "accountCode");
  // The row can exist before it has a code to show, so its value is read only once it is visible.
  ASSERT_TRUE(waitFor([&] { return shows(code); }));
  const QString accountCode = code->property("value").toString();
  EXPECT_TRUE(accountCode.startsWith("SARN-"));
  // The search starts at the code row, so a copy button of the same name in another row is not
  // picked up.
  ASSERT_TRUE(click(find<QQuickItem>(code, "copyRowButton")));
  EXPECT_EQ(rig.clipboard->texts, std::vector<std::string>{accountCode.toStdString()});
  rig.screenshots(window.get(), "card-signed-in");

  // Deletion takes two confirmations. In each dialog button 0 goes ahead, and `ask` is set afresh
  // when the next dialog appears.
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "deleteAccount")));
  QQuickWindow* ask = nullptr;
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("deleteDialog")) != nullptr; }));
  EXPECT_EQ(textOf(find<QQuickItem>(ask, "dialogMessage")),
            "This erases me@example.com and its account code. It cannot be undone.");
  rig.screenshots(ask, "dialog-delete");
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.0")));
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("deleteFinalDialog")) != nullptr; }));
  EXPECT_EQ(textOf(find<QQuickItem>(ask, "dialogTitle")), "Delete account");
  rig.screenshots(ask, "dialog-delete-final");
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.0")));

  // The card gives way to the signed-out page only after the service has answered, hence the
  // longer limit.
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "signInRow")); }, 10s)) << "the card closes";
  const std::string newID = rig.context().clientID().current();
  EXPECT_NE(newID, oldID);
  // The label may follow the new id a little later, so it is awaited, not compared at once.
  ASSERT_TRUE(waitFor([&] {
    return textOf(find<QQuickItem>(window.get(), "deviceID")).toStdString() == newID.substr(0, 8) + "\u2026";
  }));
  // The store holds the full id, not the eight characters the page shows.
  EXPECT_EQ(rig.context().brand().defaults()->stringForKey("cid"), newID);
  EXPECT_FALSE(rig.service.hasAccount("me@example.com"));
  // Relies on the deletion being the last request the service received. It must carry the old id,
  // although the client already uses the new one.
  const auto body = nlohmann::json::parse(rig.service.http().requests().back().body);
  EXPECT_EQ(body["cid"], oldID);
  EXPECT_EQ(body["code"], accountCode.toStdString());
}

// Covers the card for an account stored without a code: cancelling the sign-out, a refused
// deletion, and a link that the service has dropped.
TEST(AccountCard, WithoutCodeTheSignOutQuestionTheErrorAndSignedOut) {
  AccountRig rig;
  // Long on purpose, to show in the screenshots how the card and the dialog title cope with it.
  const std::string email = "a.very.long.address.for.testing@subdomain.example.com";
  rig.context().account().save({email, std::nullopt});
  // The account is saved directly, without signing in, so the service is told of the link as well;
  // a status check then finds both sides in agreement.
  rig.service.link(rig.context().clientID().current(), email, "SARN-00000001");
  auto window = rig.shell->showQml(R"(
import QtQuick
import SarnVPN.Shell
import SarnVPN.Account
ShellWindow {
    width: 520; height: 560
    AccountView { anchors.fill: parent }
}
)");
  ASSERT_TRUE(window);
  EXPECT_FALSE(shows(find<QQuickItem>(window.get(), "codeSection")));
  EXPECT_TRUE(shows(find<QQuickItem>(window.get(), "signedInList")));
  rig.screenshots(window.get(), "card-without-code");

  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "signOut")));
  QQuickWindow* ask = nullptr;
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("signOutDialog")) != nullptr; }));
  EXPECT_EQ(textOf(find<QQuickItem>(ask, "dialogTitle")),
            "Sign out of a.very.long.address.for.testing@subdomain.example.com?");
  rig.screenshots(ask, "dialog-sign-out");
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.1")));  // Cancel
  ASSERT_TRUE(waitFor([&] { return topWindow("signOutDialog") == nullptr; }));
  // Cancelling must leave the stored account untouched.
  EXPECT_TRUE(rig.context().account().account());

  // A refused deletion shows the message as an alert; the flow starts over afterwards.
  rig.service.http().script(std::string(CashierApi::kDeletePath), Reply::json({{"detail", "busy"}}, 503));
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "deleteAccount")));
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("deleteDialog")) != nullptr; }));
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.0")));
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("deleteFinalDialog")) != nullptr; }));
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.0")));
  // Both confirmations were given, so this dialog comes from the scripted 503 and not from a
  // cancelled question.
  ASSERT_TRUE(waitFor([&] { return (ask = topWindow("deleteErrorDialog")) != nullptr; }, 10s));
  EXPECT_EQ(textOf(find<QQuickItem>(ask, "dialogTitle")), "Something went wrong. Try again.");
  rig.screenshots(ask, "dialog-delete-error");
  ASSERT_TRUE(click(find<QQuickItem>(ask, "dialogButton.0")));
  ASSERT_TRUE(waitFor([&] { return topWindow("deleteErrorDialog") == nullptr; }));
  // A deletion the service refused must not remove the account locally.
  EXPECT_TRUE(rig.context().account().account());
  // The next attempt has to begin with the first question again, not the final one; it is then
  // cancelled, so the account is still there for the last part.
  ASSERT_TRUE(click(find<QQuickItem>(window.get(), "deleteAccount")));
  ASSERT_TRUE(waitFor([&] { return topWindow("deleteDialog") != nullptr; }));
  ASSERT_TRUE(click(find<QQuickItem>(topWindow("deleteDialog"), "dialogButton.1")));

  // The link check forgets the account: the card turns into "Signed out".
  rig.service.unlink(rig.context().clientID().current());
  // Unlinking changes only the service; the card learns of it through this check, whose answer
  // comes later and is therefore awaited.
  rig.context().account().refreshStatus();
  ASSERT_TRUE(waitFor([&] { return shows(find<QQuickItem>(window.get(), "signedOut")); }, 10s));
  rig.screenshots(window.get(), "card-signed-out");
}

}  // namespace
}  // namespace sarn::app
