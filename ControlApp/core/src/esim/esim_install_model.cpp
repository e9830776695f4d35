/*
 * Decides which ways to install an eSIM can be offered and reports the steps taken. installLink()
 * is the pivot: the header and the caption change with it, and openInstallLink() does nothing
 * without it. A failed open swaps the footer for a hint towards the QR code and the manual codes.
 */
#include <sarnvpn/esim/esim_install_model.hpp>

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>

namespace sarn::app::esim {

ESimInstallModel::ESimInstallModel(Parts parts) : parts_(std::move(parts)) {}

// Without an activation code in lpa there is no link, even if the eSIM carries one. Otherwise its
// own link wins over one built from setupHost.
std::optional<std::string> ESimInstallModel::installLink() const {
  if (parts_.sim.lpa.empty()) return std::nullopt;
  if (parts_.sim.appleInstallURL) return parts_.sim.appleInstallURL;
  if (parts_.setupHost.empty()) return std::nullopt;
  // The code is encoded so that reserved characters in it stay part of the carddata value.
  const std::string url = "https://" + parts_.setupHost + "/esim_qrcode_provisioning?carddata=" + platform::percentEncode(parts_.sim.lpa);
  // The host comes from configuration, so the assembled text is checked before it is offered as a
  // link.
  if (!platform::isAbsoluteHttpURL(url)) return std::nullopt;
  return url;
}

bool ESimInstallModel::showsGuideButton() const {
  // The prefix covers both http and https.
  return parts_.sim.installGuideURL && parts_.sim.installGuideURL->starts_with("http");
}

std::string ESimInstallModel::manualHeader() const {
  return parts_.locale.text(installLink() ? "Other ways to install" : "Install");
}

std::string ESimInstallModel::qrCaption() const {
  if (installLink())
    return parts_.locale.keyed("To install on another iPhone, scan this code with its camera.",
                               "To install on your phone, scan this code with its camera.");
  return parts_.locale.text("Settings › Cellular › Add eSIM › Use QR Code. Scan this from another screen, or enter the codes below.");
}

std::string ESimInstallModel::installFooter() const {
  return parts_.locale.text(openFailed_ ? "iOS couldn't open the eSIM setup. Use the QR code or the codes below."
                                        : "Opens iOS's eSIM setup. Keep Wi-Fi on until it finishes, then turn on the new line's data roaming when you arrive.");
}

void ESimInstallModel::track(const char* name, const char* step) const {
  if (parts_.track) parts_.track(name, parts_.sim.destinationId, {{"step", step}});
}

void ESimInstallModel::appeared() { track("install_step", "screen"); }

void ESimInstallModel::openInstallLink() {
  const auto link = installLink();
  if (!link) return;
  track("install_step", "apple_link");
  // Success changes nothing in the model; only a failure is recorded, tracked and announced.
  parts_.opener.open(*link, [this](bool opened) {
    if (opened) return;
    openFailed_ = true;
    track("install_error", "apple_link");
    changed_.notify();
  });
}

void ESimInstallModel::openGuide() {
  if (!showsGuideButton()) return;
  guide_ = parts_.sim.installGuideURL;
  changed_.notify();
}

void ESimInstallModel::closeGuide() {
  if (!guide_) return;
  guide_.reset();
  changed_.notify();
}

}  // namespace sarn::app::esim
