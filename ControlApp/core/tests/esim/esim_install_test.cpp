// The install guide's rules: the setup link, the texts that follow it, the number section, the
// guide's web page and the events, with an opener that opens or refuses.
#include <sarnvpn/esim/esim_install_model.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sarnvpn/testing/recording_desktop.hpp>

#include "esim_test_locale.hpp"

namespace sarn::app::esim {
namespace {

using json = nlohmann::json;

// The models keep a callback into this rig, so it has to outlive them.
struct Rig {
  testing::TestLocales locales;
  sarn::app::testing::RecordingUrlOpener opener;
  std::vector<std::pair<std::string, json>> events;
  ESimInstallModel make(ESim sim, bool isNumber = false, std::string host = "setup.example") {
    // Set for each eSIM, so the callback below can check that events carry the eSIM's own
    // destination.
    sim.destinationId = "US";
    return ESimInstallModel({std::move(sim), isNumber, std::move(host), locales.en, opener,
                             [this](std::string name, std::string dest, json props) {
                               EXPECT_EQ(dest, "US");
                               events.emplace_back(std::move(name), std::move(props));
                             }});
  }
};

// Without an `install` argument the eSIM has no install URL, and the link has to be built from the
// LPA and the setup host.
ESim simWith(std::string lpa, std::optional<std::string> install = std::nullopt) {
  ESim s;
  s.iccid = "8901";
  s.lpa = std::move(lpa);
  s.appleInstallURL = std::move(install);
  return s;
}

TEST(ESimInstall, InstallLinkAndTheTextsThatFollowIt) {
  // The letter A needs no escaping, so the expected link carries all 2048 of them and shows that
  // nothing is cut off.
  const std::string lpa2k = "LPA:1$smdp.example$" + std::string(2048, 'A');
  // An LPA is required even when there is an install URL, and an install URL wins over the built
  // link. In a built link the LPA is percent-encoded: a bare & would end the carddata value and a
  // bare # would start a fragment, so "a&b#c$d" becomes "a%26b%23c%24d". An empty host, or one
  // that makes no URL, gives no link.
  const struct {
    const char* name;
    ESim sim;
    std::string host;
    std::optional<std::string> link;
  } cases[] = {
      {"no LPA, an install URL", simWith("", "https://install.example/x"), "setup.example", std::nullopt},
      {"both: the install URL unchanged", simWith("LPA:1$smdp.example$ABC-123", "https://install.example/x?a=1&b=2"), "setup.example",
       "https://install.example/x?a=1&b=2"},
      {"LPA only", simWith("LPA:1$smdp.example$ABC-123"), "setup.example",
       "https://setup.example/esim_qrcode_provisioning?carddata=LPA%3A1%24smdp.example%24ABC-123"},
      {"LPA with & # : $", simWith("LPA:1$a&b#c$d"), "setup.example",
       "https://setup.example/esim_qrcode_provisioning?carddata=LPA%3A1%24a%26b%23c%24d"},
      {"a long LPA", simWith(lpa2k), "setup.example",
       "https://setup.example/esim_qrcode_provisioning?carddata=LPA%3A1%24smdp.example%24" + std::string(2048, 'A')},
      {"no setup host", simWith("LPA:1$smdp.example$ABC-123"), "", std::nullopt},
      {"a host that makes no URL", simWith("LPA:1$smdp.example$ABC-123"), "bad host/", std::nullopt},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = rig.make(c.sim, false, c.host);
    EXPECT_EQ(m.installLink(), c.link);
    // Both texts depend on whether there is a link, not on why it is missing, so each case without
    // one expects the same wording.
    EXPECT_EQ(m.manualHeader(), c.link ? "Other ways to install" : "Install");
    EXPECT_EQ(m.qrCaption(), c.link ? "To install on your phone, scan this code with its camera."
                                    : "Settings › Cellular › Add eSIM › Use QR Code. Scan this from another screen, or enter the codes below.");
  }
}

TEST(ESimInstall, RefusedOpensAreCountedAndSaidOnce) {
  Rig rig;
  auto m = rig.make(simWith("LPA:1$smdp.example$ABC-123"));
  m.appeared();
  EXPECT_EQ(rig.events, (std::vector<std::pair<std::string, json>>{{"install_step", {{"step", "screen"}}}}));
  rig.opener.setAnswer(false);
  // Tapped twice: each tap and each refusal is an event of its own, while the page keeps a single
  // failed state with one footer.
  m.openInstallLink();
  m.openInstallLink();
  EXPECT_TRUE(m.openFailed());
  EXPECT_EQ(m.installFooter(), "iOS couldn't open the eSIM setup. Use the QR code or the codes below.");
  std::size_t errors = 0, taps = 0;
  for (const auto& [name, props] : rig.events) {
    errors += name == "install_error";
    // The name is compared first, because reading a missing key from a const json is not allowed
    // and just the "install_step" events are known to have "step".
    taps += name == "install_step" && props["step"] == "apple_link";
  }
  EXPECT_EQ(errors, 2u);
  EXPECT_EQ(taps, 2u);
  EXPECT_EQ(rig.events[1].first, "install_step") << "the tap is recorded before the open";
  // An opened link changes nothing.
  Rig ok;
  // A rig of its own, since the first one's opener keeps refusing. By default the opener opens
  // what it is given.
  auto n = ok.make(simWith("LPA:1$x$y"));
  n.openInstallLink();
  EXPECT_FALSE(n.openFailed());
  EXPECT_EQ(ok.opener.opened().size(), 1u);
  EXPECT_EQ(n.installFooter(),
            "Opens iOS's eSIM setup. Keep Wi-Fi on until it finishes, then turn on the new line's data roaming when you arrive.");
  // An install URL of a refused scheme never reaches the desktop and counts as refused.
  Rig bad;
  auto b = bad.make(simWith("LPA:1$x$y", "file:///etc/passwd"));
  // The failure comes from the model's own check of the scheme: the opener records nothing, yet
  // the user gets the same failed state as after a refused open.
  b.openInstallLink();
  EXPECT_TRUE(bad.opener.opened().empty());
  EXPECT_TRUE(b.openFailed());
}

TEST(ESimInstall, GuideButtonNeedsAnHttpSchemeAsWritten) {
  const struct {
    std::optional<std::string> url;
    bool shown;
  } cases[] = {{"https://guide.example/a", true}, {"http://guide.example/a", true}, {"HTTP://guide.example/a", false},
               {"file:///", false},               {"javascript:alert(1)", false},   {std::nullopt, false}};
  Rig rig;
  for (const auto& c : cases) {
    auto sim = simWith("LPA:1$x$y");
    sim.installGuideURL = c.url;
    auto m = rig.make(sim);
    EXPECT_EQ(m.showsGuideButton(), c.shown) << c.url.value_or("<none>");
    // Called even where the button is hidden: opening must then do nothing, and closing a guide
    // that is not open is allowed.
    m.openGuide();
    EXPECT_EQ(m.guide().has_value(), c.shown);
    m.closeGuide();
    EXPECT_FALSE(m.guide());
  }
}

TEST(ESimInstall, NumberSectionOnlyForNumberESims) {
  Rig rig;
  // A number in the record is not enough: the first case has one but is not a number eSIM, so the
  // section stays away. A number eSIM without a number has no section either.
  const struct {
    bool isNumber;
    std::optional<std::string> msisdn, number;
  } cases[] = {{false, "+15550100", std::nullopt}, {true, "+15550100", "+15550100"}, {true, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto sim = simWith("LPA:1$x$y");
    sim.msisdn = c.msisdn;
    EXPECT_EQ(rig.make(sim, c.isNumber).number(), c.number);
  }
}

}  // namespace
}  // namespace sarn::app::esim
