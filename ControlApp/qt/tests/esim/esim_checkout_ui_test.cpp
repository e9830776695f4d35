// The checkout sheet for real: an offscreen window in the shell's engine over the local eSIM
// service and the local purchase store, a recording clipboard and URL opener. Screenshots of each
// rail, the crypto panel, discounts applied and refused, the error line and a running payment, in
// light and dark; the panel's QR code read back with zbarimg.
#include "ui_harness.hpp"

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <esim_service/esim_service.hpp>
#include <platform/app_store.hpp>
#include <store_sim/store_sim.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "esim_ui_support.hpp"

#include "esim_qr_decode.hpp"

// Named, not anonymous: this file shares a unity batch with the market's ui test.
namespace sarn::app::checkout_sheet_test {

using scoring::Reply;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;
using json = nlohmann::json;
using namespace std::chrono_literals;

using esim_ui::textOf;
using esim_ui::shown;

// Drives the checkout sheet and the install guide with clicks and keys in real windows while
// orders go over HTTP to a local service. CheckoutRig starts the service and the store, hands
// their addresses to the shell as it is built, and keeps plain pointers to the recording clipboard
// and URL opener that the shell's parts own. Replies that differ from the service's own are
// scripted before the action that asks for them, and tests then wait for the visible effect, since
// answers arrive later. Results are read from items, from the state object in the window's
// checkout property, and from the recorded requests, copies and opened URLs.
struct CheckoutRig {
  explicit CheckoutRig(bool noStore = false, ShellFixture::Keys keys = {}) {
    keys.emplace("CFBundleIdentifier", "com.sarnvpn.esimtest");
    // The lambda runs with the service and store already constructed, because members are
    // initialized before the constructor's body. For the same reason the null defaults of
    // clipboard and urls cannot overwrite the pointers it stores.
    shell = std::make_unique<ShellFixture>(keys,
                                           [this, noStore](AppContext::Parts& parts) {
                                             parts.esimBase = service.base();
                                             // With noStore the sheet gets a store that offers
                                             // nothing; otherwise the simulated one, whose public
                                             // key is passed along with its address.
                                             if (noStore) parts.appStore = std::make_shared<platform::NoAppStore>();
                                             else
                                               parts.appStore = std::make_shared<platform::StoreSimAppStore>(
                                                   storeSim.base(), platform::ed25519KeyFromHex(storeSim.publicKeyHex()),
                                                   std::make_shared<platform::HttpSession>(platform::HttpSession::direct()));
                                             auto board = std::make_unique<testing::RecordingClipboard>();
                                             // The pointer is taken before the move hands
                                             // ownership to the parts, so it may be used only
                                             // while the shell lives.
                                             clipboard = board.get();
                                             parts.clipboard = std::move(board);
                                             auto opener = std::make_unique<testing::RecordingUrlOpener>();
                                             urls = opener.get();
                                             parts.urlOpener = std::move(opener);
                                           });
  }
  // The sheet for a plan of a destination the store has loaded.
  std::unique_ptr<QQuickWindow> show(const std::string& dest, const std::string& slug) {
    // The callback ignores its outcome, so loaded means answered, not succeeded. A load that
    // failed shows up below as "no plan".
    bool loaded = false;
    shell->context().esimStore().destination(dest, false, [&](esim::Outcome<esim::Destination>) { loaded = true; });
    if (!waitFor([&] { return loaded; }, 10s)) ADD_FAILURE() << "the destination never loaded";
    // Both ids are pasted into QML string literals without escaping, so they must not contain
    // quotes or backslashes.
    const std::string qml = "import QtQuick\nimport SarnVPN.ESim\nESimCheckoutView { destId: \"" + dest + "\"; planSlug: \"" + slug + "\" }\n";
    auto w = shell->showQml(qml.c_str());
    if (w && !waitFor([&] { return w->property("checkout").value<QObject*>()->property("ready").toBool(); })) ADD_FAILURE() << "no plan";
    return w;
  }
  // The sheet's logic lives in a QObject behind the window's checkout property; tests read its
  // rail, busy and discount values from there.
  QObject* state(QQuickWindow* w) { return w->property("checkout").value<QObject*>(); }
  // Writing the setting is not enough: the wait makes sure that the running app has taken the
  // theme on before a picture is saved.
  void appearance(bool dark) {
    shell->writeSetting("theme", dark ? "dark" : "light");
    ASSERT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
  }
  void screenshots(QQuickWindow* w, const std::string& name) {
    for (bool dark : {false, true}) {
      appearance(dark);
      QCoreApplication::processEvents();
      saveScreenshot(w, "esim", "checkout-" + name + (dark ? "-dark" : "-light"));
    }
    // Goes back to light, so the steps after a screenshot start from the same appearance as those
    // before it.
    appearance(false);
  }
  // True only when the click landed and the state has taken the rail on. A click that misses skips
  // the wait and fails at once.
  bool choose(QQuickWindow* w, const char* rail) {
    return click(find<QQuickItem>(w, (std::string("rail_") + rail).c_str())) &&
           waitFor([&] { return state(w)->property("rail").toString() == rail; });
  }

  // Members are destroyed in reverse order, so the order here matters: the shell, declared last,
  // goes first, while the two servers it talks to still exist.
  esimservice::ESimService service;
  storesim::StoreSim storeSim;
  testing::RecordingClipboard* clipboard = nullptr;
  testing::RecordingUrlOpener* urls = nullptr;
  std::unique_ptr<ShellFixture> shell;
};

TEST(ESimCheckoutSheet, RailsTotalsAndTheErrorLine) {
  CheckoutRig rig;
  auto w = rig.show("US", "us-10gb-30d");
  ASSERT_TRUE(w);
  // The sheet's smallest size is part of what is promised: at least 520 by 640.
  EXPECT_GE(w->minimumWidth(), 520);
  EXPECT_GE(w->minimumHeight(), 640);
  EXPECT_EQ(w->modality(), Qt::WindowModal);
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "checkoutTitle")), "Checkout");
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "summaryTitle")), "United States");
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "summarySubtitle")), "Data eSIM");
  // The store's price arrives and its rail stays.
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "rail_apple") &&
                                   textOf(find<QQuickItem>(find<QQuickItem>(w.get(), "rail_apple"), "railAmount")) == "$25.99"; }));
  // No rail has been chosen yet, so this also shows that the sheet starts on the card. The plan
  // costs $25.00 there and $25.99 in the store, so the button's amount tells which price is in
  // use.
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payButton")), "Pay $25.00");
  rig.screenshots(w.get(), "card");

  ASSERT_TRUE(rig.choose(w.get(), "crypto"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payButton")), "Pay $25.00 in crypto");
  rig.screenshots(w.get(), "crypto-rail");

  ASSERT_TRUE(rig.choose(w.get(), "apple"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payButton")), "Buy $25.99");
  // The store rail takes no discount codes, so the whole section is hidden and not just disabled.
  EXPECT_FALSE(shown(w.get(), "discountSection"));
  rig.screenshots(w.get(), "store-rail");

  // The card rail never charges: the order carries no card keys here, so it says so.
  ASSERT_TRUE(rig.choose(w.get(), "card"));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "payButton")));
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "payError"); }, 10s));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payErrorText")), "Card payments are unavailable right now. Try another method.");
  // The error line must be plain text, as its wording can come from elsewhere and tags in it
  // should show as letters.
  EXPECT_EQ(find<QQuickItem>(w.get(), "payErrorText")->property("textFormat").toInt(), Qt::PlainText);
  // The button works again after the error, so the user can retry without closing the sheet.
  EXPECT_TRUE(find<QQuickItem>(w.get(), "payButton")->isEnabled());
  rig.screenshots(w.get(), "error");
  ASSERT_TRUE(rig.choose(w.get(), "crypto"));
  EXPECT_FALSE(shown(w.get(), "payError")) << "another rail clears the line";
}

TEST(ESimCheckoutSheet, DiscountAppliedAndRefused) {
  CheckoutRig rig;
  auto w = rig.show("US", "us-10gb-30d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "addCode")));
  auto* field = find<QQuickItem>(w.get(), "codeField");
  ASSERT_TRUE(waitFor([&] { return field->isVisible(); }));
  // With nothing typed there is no code to apply.
  EXPECT_FALSE(find<QQuickItem>(w.get(), "applyCode")->isEnabled());
  field->forceActiveFocus();
  // The blanks around the word are typed on purpose: the code is still accepted, though the field
  // goes on showing them.
  for (const char c : std::string(" half ")) QTest::keyClick(w.get(), c);
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(w.get(), "applyCode")->isEnabled(); }));
  QTest::keyClick(w.get(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "codeApplied"); }, 10s));
  EXPECT_EQ(textOf(field), " half ") << "the field keeps what was typed";
  EXPECT_TRUE(shown(w.get(), "priceRow"));
  // The sign is U+2212, the real minus, so a hyphen would not match. The code halves the price:
  // 25.00 less 12.50 leaves the 12.50 on the button.
  EXPECT_EQ(rig.state(w.get())->property("discount").toString(), QString::fromUtf8("\u2212$12.50"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payButton")), "Pay $12.50");
  rig.screenshots(w.get(), "discount-applied");

  // Set through the state instead of typed, which replaces the accepted code in one step. The tags
  // make it a code that the service does not know.
  rig.state(w.get())->setProperty("code", "<b>nope</b>");
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "applyCode")));
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "codeReason"); }, 10s));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "codeReason")), "Unknown code");
  // A refused code also takes away the discount won before it: the price row goes and the button
  // is back at the full $25.00.
  EXPECT_FALSE(shown(w.get(), "priceRow"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "payButton")), "Pay $25.00");
  rig.screenshots(w.get(), "discount-refused");
}

TEST(ESimCheckoutSheet, CryptoPanelWithItsCodeWalletAndWaitingLine) {
  CheckoutRig rig;
  auto w = rig.show("US", "us-1gb-7d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(rig.choose(w.get(), "crypto"));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "payButton")));
  // Pressing pay places the order and fetches its payment details, so the panel needs the longer
  // wait.
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "cryptoSection"); }, 10s));
  EXPECT_FALSE(shown(w.get(), "payBar")) << "the panel carries the payment";
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "cryptoSendLine")), "Send exactly 4.50 USDT on Tron");
  EXPECT_TRUE(shown(w.get(), "cryptoChips"));
  EXPECT_TRUE(shown(w.get(), "cryptoWallet"));
  EXPECT_TRUE(textOf(find<QQuickItem>(w.get(), "cryptoDeadline")).startsWith("Send before "));
  // The list brings the panel to the top 0.2 s later.
  auto* list = find<QQuickItem>(w.get(), "checkoutList");
  // Waiting for the scroll keeps the list from still moving when the QR code is grabbed from the
  // window.
  ASSERT_TRUE(waitFor([&] { return list->property("contentY").toDouble() > 100; }));
  auto* qr = find<QQuickItem>(w.get(), "cryptoQR");
  // Status 1 is Image.Ready. A picture taken earlier could hold no code to decode.
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(qr, "qrImage")->property("status").toInt() == 1; }));
  const std::string address = "TQ" + std::string(32, '7');
  // zbarimg ends its result with a line break, hence the one in the expected text. The amount in
  // the code must equal the one in the send line, 4.50.
  EXPECT_EQ(testing::decodeQR(w.get(), qr, SARN_ZBARIMG), "tron:" + address + "?amount=4.50\n");
  rig.screenshots(w.get(), "crypto-panel");

  ASSERT_TRUE(click(find<QQuickItem>(find<QQuickItem>(w.get(), "cryptoAddress"), "copyRowButton")));
  // Comparing the whole list shows both that the bare address was copied, without the "tron:"
  // prefix, and that nothing else was.
  EXPECT_EQ(rig.clipboard->texts, std::vector<std::string>{address});
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "cryptoWallet")));
  EXPECT_EQ(rig.urls->opened(), std::vector<std::string>{"tron:" + address + "?amount=4.50"});

  // The other chip: USDC on Base, still one order.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_usdc-base")));
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "cryptoSendLine")) == "Send exactly 4.50 USDC on Base"; }, 10s));
  // Switching the coin asks for new payment details for the same order; a second order would raise
  // this count to 2.
  EXPECT_EQ(rig.service.server().count("/v1/orders"), 1u);

  // A "file:" payment URI from the service: no wallet row, nothing opened.
  rig.service.script("/v1/orders/ord-1/onchain", Reply::json({{"order_id", "ord-1"}, {"rail", "usdt-tron"}, {"token", "USDT"},
                                                              {"network", "Tron"}, {"address", "<b>TQ</b>"}, {"amount", "4.50"},
                                                              {"uri", "file:///etc/passwd"}, {"expires_at", "yesterday"},
                                                              {"qr", ""}, {"rails", {"usdt-tron"}}}));
  // The scripted reply is taken when this chip asks for its details. It lists a single rail, so
  // the chips go, and its expiry is no date, so the deadline line goes too.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "chip_usdt-tron")));
  ASSERT_TRUE(waitFor([&] { return !shown(w.get(), "cryptoWallet"); }, 10s));
  EXPECT_FALSE(shown(w.get(), "cryptoChips"));
  EXPECT_FALSE(shown(w.get(), "cryptoDeadline"));
  EXPECT_EQ(textOf(find<QQuickItem>(find<QQuickItem>(w.get(), "cryptoAddress"), "copyRowValue")), "<b>TQ</b>");
  // The one URL is still the wallet link opened earlier.
  EXPECT_EQ(rig.urls->opened().size(), 1u);

  // Paid by the control endpoint: the watcher hands over.
  platform::HttpRequest paid{"POST", rig.service.base() + "/control/orders/ord-1/paid", {}, std::string(), {}};
  // The request goes straight to the service, not through the app, so the sheet has to learn of
  // the payment from its own polling.
  ASSERT_EQ(platform::HttpSession::direct().perform(paid).response->status, 200);
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "progressScreen"); }, 10s));
  // Once the order is paid there is nothing left to cancel.
  EXPECT_FALSE(shown(w.get(), "checkoutCancel"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "orderLine")), "Order ord-1");
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "progressHeadline")) == "Setting up your eSIM"; }, 10s));
  rig.screenshots(w.get(), "progress-paid");

  // Provisioned: the new eSIM's code, read back as the phone's camera would.
  platform::HttpRequest provisioned{"POST", rig.service.base() + "/control/orders/ord-1/provisioned", {}, std::string(), {}};
  // Moves the same order on from paid to provisioned, which gives it an eSIM to install.
  ASSERT_EQ(platform::HttpSession::direct().perform(provisioned).response->status, 200);
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "installScreen"); }, 15s));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "checkoutTitle")), "Your eSIM");
  auto* guide = find<QQuickItem>(w.get(), "installGuide")->property("guide").value<QObject*>();
  // The service makes up the activation code, so the test reads it from the guide, checks its
  // prefix and then compares the decoded picture with the same string.
  const std::string lpa = guide->property("sim").toMap().value("lpa").toString().toStdString();
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "manualHeader")), "Install") << "no setup host in this bundle";
  EXPECT_FALSE(shown(w.get(), "installSection"));
  EXPECT_FALSE(shown(w.get(), "numberSection")) << "a data plan";
  EXPECT_TRUE(lpa.starts_with("LPA:1$smdp.example$")) << lpa;
  auto* installQR = find<QQuickItem>(w.get(), "installQR");
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(installQR, "qrImage")->property("status").toInt() == 1; }));
  EXPECT_EQ(testing::decodeQR(w.get(), installQR, SARN_ZBARIMG), lpa + "\n");
  rig.screenshots(w.get(), "progress-provisioned");
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "installDone")));
  ASSERT_TRUE(waitFor([&] { return !w->isVisible(); }));
}

TEST(ESimCheckoutSheet, StoreRailPaysAndAFailedOrderOffersSupport) {
  CheckoutRig rig;
  auto w = rig.show("US", "us-1gb-7d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "rail_apple"); }));
  ASSERT_TRUE(rig.choose(w.get(), "apple"));
  // Scripted replies are used up one per request, so the order is first seen as pending and then
  // as three failures in a row.
  rig.service.script("/v1/orders/ord-1", Reply::json({{"order_id", "ord-1"}, {"status", "pending"}, {"esims", json::array()}}));
  for (int i = 0; i < 3; ++i) rig.service.script("/v1/orders/ord-1", Reply::json({{"detail", "the order desk is down"}}, 503));
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "payButton")));
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "progressScreen"); }, 10s));
  ASSERT_TRUE(waitFor([&] { return textOf(find<QQuickItem>(w.get(), "progressHeadline")) == "Confirming your payment"; }, 10s));
  rig.screenshots(w.get(), "progress-pending");
  // The third failed request in a row says why (after 3 + 6 + 9 s of back-off).
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "progressError"); }, 60s));
  rig.screenshots(w.get(), "progress-error");
  // The service's 10 KiB error with markup, shown as plain text on the failure screen.
  const std::string error = "<b>declined</b> " + std::string(10240, 'x');
  rig.service.script("/v1/orders/ord-1",
                     Reply::json({{"order_id", "ord-1"}, {"status", "refunded"}, {"error", error}, {"esims", json::array()}}));
  // The reply is seen at the next poll, which comes after another pause, so this wait is long as
  // well.
  ASSERT_TRUE(waitFor([&] { return shown(w.get(), "failureScreen"); }, 60s));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "failureTitle")), "This order was refunded");
  EXPECT_EQ(find<QQuickItem>(w.get(), "failureDetail")->property("textFormat").toInt(), Qt::PlainText);
  // The button depends on a support address in the bundle's keys, and this rig sets none.
  EXPECT_FALSE(shown(w.get(), "emailSupport")) << "no support address in this bundle";
  rig.screenshots(w.get(), "progress-refunded");
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "failureClose")));
  ASSERT_TRUE(waitFor([&] { return !w->isVisible(); }));
}

TEST(ESimCheckoutSheet, BusyRefusesEscAndTheCloseButCancelCloses) {
  CheckoutRig rig;
  // The order request is held until the service stops: the payment runs for the whole test.
  Reply held = Reply::json({{"order_id", "slow"}, {"amount_cents", 2500}});
  held.stall = true;
  // Scripted before the sheet is shown, so the order request cannot get the service's own quick
  // answer.
  rig.service.script("/v1/orders", held);
  auto w = rig.show("US", "us-10gb-30d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "payButton")));
  ASSERT_TRUE(waitFor([&] { return rig.state(w.get())->property("busy").toBool(); }));
  EXPECT_FALSE(find<QQuickItem>(w.get(), "payButton")->isEnabled());
  // The other rails are locked as well, so the method cannot change under a running payment.
  EXPECT_FALSE(find<QQuickItem>(w.get(), "rail_crypto")->isEnabled());
  rig.screenshots(w.get(), "busy");
  QTest::keyClick(w.get(), Qt::Key_Escape);
  w->close();
  // Gives the window a turn to act on both requests; without it the check below could pass before
  // anything had happened.
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->isVisible()) << "Esc and the window's close wait for the payment";
  // Cancel is the way out that stays open while a payment runs.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "checkoutCancel")));
  ASSERT_TRUE(waitFor([&] { return !w->isVisible(); }));
}

TEST(ESimCheckoutSheet, WithoutAStoreItsRowNeverShowsAndEscClosesWhenIdle) {
  CheckoutRig rig(true);
  auto w = rig.show("DE", "de-3gb-15d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(shown(w.get(), "rail_crypto"));
  // A null item means that the row does not exist at all, which is stronger than being hidden.
  EXPECT_EQ(find<QQuickItem>(w.get(), "rail_apple"), nullptr) << "not even for a frame";
  // The simulated store runs in this rig too but is not wired to the app, so any request to it
  // would be a mistake.
  EXPECT_TRUE(rig.storeSim.requests().empty());
  // Qt matches keyboard shortcuts in the active window, so the window is activated before Esc is
  // sent.
  w->requestActivate();
  QTest::keyClick(w.get(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !w->isVisible(); }));
}

TEST(ESimInstallGuide, LinkRefusedOpenNumberAndGuide) {
  // The setup host makes the guide build an install link; the checkout tests leave it out and so
  // get no link section.
  CheckoutRig rig(false, {{"SarnESIMSetupHost", "setup.example"}});
  // Builds a complete eSIM, then lets extra replace or add fields: the third one below passes an
  // empty lpa and so loses the one made from its iccid.
  const auto sim = [](const std::string& iccid, json extra) {
    json e{{"iccid", iccid}, {"status", "active"}, {"destination_id", "US"}, {"destination", "United States"},
           {"flag", "\U0001F1FA\U0001F1F8"}, {"line", "5 GB \u00B7 30 days"}, {"lpa", "LPA:1$smdp.example$" + iccid},
           {"smdp", "smdp.example"}, {"matching_id", iccid}, {"apn", "fixture"}};
    e.update(extra);
    return e;
  };
  // One eSIM per branch of the guide: a number with the setup link, an install URL that is a file,
  // and a number with no activation code.
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array({
      sim("8901", {{"msisdn", "+1 555 0100"}, {"install_guide_url", "https://guide.example/install"}}),
      sim("8902", {{"apple_install_url", "file:///etc/passwd"}}),
      sim("8903", {{"lpa", ""}, {"apple_install_url", "https://install.example/x"}, {"smdp", ""}, {"apn", ""}})})}}));
  auto& store = rig.shell->context().esimStore();
  store.loadSims();
  // The install view finds its eSIM in the store by iccid, so the list has to be loaded before any
  // window opens.
  ASSERT_TRUE(waitFor([&] { return store.sims().size() == 3; }, 10s));
  const auto show = [&](const char* iccid, bool number, bool done) {
    const std::string qml = std::string("import QtQuick\nimport SarnVPN.Shell\nimport SarnVPN.ESim\nShellWindow { width: 560; height: 900\n"
                                        "ESimInstallView { anchors.fill: parent; iccid: \"") + iccid + "\"; isNumber: " +
                            (number ? "true" : "false") + "; hasDone: " + (done ? "true" : "false") + " } }\n";
    return rig.shell->showQml(qml.c_str());
  };
  // Events reach the service as requests, so they are counted there, after the app has sent them.
  const auto events = [&](const std::string& name) { return esim_ui::eventCount(rig.service.requests(), name); };

  // A number eSIM with the setup link and the service's guide.
  auto w = show("8901", true, false);
  ASSERT_TRUE(w);
  EXPECT_TRUE(shown(w.get(), "installSection"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "manualHeader")), "Other ways to install");
  EXPECT_TRUE(shown(w.get(), "numberRow"));
  EXPECT_TRUE(shown(w.get(), "guideSection"));
  EXPECT_FALSE(shown(w.get(), "installDone")) << "no Done without a presenter's action";
  // The link carries the activation code percent-encoded: the colon becomes %3A and each dollar
  // sign %24, so LPA:1$smdp.example$8901 stays one query value.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "installButton")));
  EXPECT_EQ(rig.urls->opened(), std::vector<std::string>{
      "https://setup.example/esim_qrcode_provisioning?carddata=LPA%3A1%24smdp.example%248901"});
  rig.screenshots(w.get(), "install-link-number");
  // Closes this window before the next one opens, so screens do not pile up.
  w.reset();

  // The service's install URL is a file: the desktop never sees it and the guide says so.
  w = show("8902", false, true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "installButton")));
  // Pressed twice because each refused try must send its own install_error; the wait below expects
  // exactly 2.
  ASSERT_TRUE(click(find<QQuickItem>(w.get(), "installButton")));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "installFooter")), "iOS couldn't open the eSIM setup. Use the QR code or the codes below.");
  // Still the single link from the first eSIM: the file URL was not passed on.
  EXPECT_EQ(rig.urls->opened().size(), 1u);
  EXPECT_FALSE(shown(w.get(), "numberSection"));
  EXPECT_TRUE(shown(w.get(), "installDone"));
  rig.screenshots(w.get(), "install-refused");
  ASSERT_TRUE(waitFor([&] { return events("install_error") == 2; }, 10s));
  w.reset();

  // No LPA: no link even with an install URL; the code and the rows that are left.
  w = show("8903", true, false);
  ASSERT_TRUE(w);
  // An install URL alone is not enough for the link section; without an activation code it stays
  // away.
  EXPECT_FALSE(shown(w.get(), "installSection"));
  EXPECT_EQ(textOf(find<QQuickItem>(w.get(), "manualHeader")), "Install");
  // This is shown as a number eSIM but has no msisdn yet, so a line in place of the number says
  // that it comes later.
  EXPECT_TRUE(shown(w.get(), "numberLater"));
  EXPECT_FALSE(shown(w.get(), "smdpRow"));
  EXPECT_FALSE(shown(w.get(), "apnRow"));
  EXPECT_FALSE(shown(w.get(), "guideSection"));
  rig.screenshots(w.get(), "install-no-link");
  ASSERT_TRUE(waitFor([&] { return events("install_step") >= 5; }, 10s));  // three screens, two taps
}

}  // namespace sarn::app::checkout_sheet_test
