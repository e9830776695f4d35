// ESimInstallModel: the install guide of one bought eSIM: the one-tap setup link (the service's
// own, else the platform setup address carrying the LPA), the texts around the QR code and the
// codes, the number section, the service's install guide in a web sheet, and the guide's events.
// Main queue only; the eSIM installs on the user's phone, this computer shows what to scan or type.
#pragma once

#include <sarnvpn/esim/device_esim.hpp>
#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace sarn::app::esim {

class ESimInstallModel {
 public:
  struct Parts {
    ESim sim;
    bool isNumber = false;
    std::string setupHost;  // the eSIM setup host setting; empty: no setup address
    const EsimLocale& locale;
    UrlOpener& opener;
    // An analytics event with its destination and properties; may be empty.
    std::function<void(std::string name, std::string dest, nlohmann::json props)> track;
  };

  explicit ESimInstallModel(Parts parts);

  Signal& changed() { return changed_; }
  const ESim& sim() const { return parts_.sim; }
  bool isNumber() const { return parts_.isNumber; }
  bool openFailed() const { return openFailed_; }
  const std::optional<std::string>& guide() const { return guide_; }

  // No link without an LPA; the service's install URL unchanged when it sent one; else
  // "https://<setup host>/esim_qrcode_provisioning?carddata=<the whole LPA, percent-encoded>".
  std::optional<std::string> installLink() const;
  bool showsGuideButton() const;  // the guide's URL begins "http" (case-sensitive)

  std::string manualHeader() const;  // "Install" or "Other ways to install"
  std::string qrCaption() const;
  std::string installFooter() const;
  // The number section: the number when known, else where it will appear.
  std::optional<std::string> number() const { return parts_.isNumber ? parts_.sim.msisdn : std::nullopt; }

  void appeared();         // "install_step" {"step": "screen"}
  void openInstallLink();  // "install_step" {"step": "apple_link"}; refused: openFailed and "install_error"
  void openGuide();
  void closeGuide();

 private:
  void track(const char* name, const char* step) const;

  Parts parts_;
  Signal changed_;
  bool openFailed_ = false;
  std::optional<std::string> guide_;
};

}  // namespace sarn::app::esim
