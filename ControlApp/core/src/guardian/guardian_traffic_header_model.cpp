/*
 * Turns the state of a shared GuardianTrafficModel into the texts, button states and confirmation
 * wording that go with a traffic scan. It reads the model again on each call instead of keeping
 * copies, so the model must outlive this object. A scan starts when scanEnabled allows it, passes
 * through the confirm texts, whose hosts come from the model's scanHosts, and ends in send, which
 * hands over to the model. Progress and failure then show up through scanLabel and status.
 */
#include <sarnvpn/guardian/guardian_traffic_header_model.hpp>

#include <sarnvpn/guardian/guardian_report_model.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <utility>

namespace sarn::app {
namespace {

constexpr std::string_view kDesktopPrivacy =
    "%1$@ checks the places this computer connects to against our threat list. Your device id and those addresses "
    "are sent to %2$@ and used for that check. %2$@ keeps no browsing history.";
constexpr std::string_view kPhonePrivacy =
    "%1$@ checks the places your phone connects to against our threat list. Your device id and those addresses are "
    "sent to %2$@ and used for that check. %2$@ keeps no browsing history.";

}  // namespace

GuardianTrafficHeaderModel::GuardianTrafficHeaderModel(GuardianTrafficModel& model, GuardianPanelTexts texts,
                                                       std::function<platform::Date()> now)
    : model_(model), texts_(std::move(texts)), now_(std::move(now)) {
  // Calling an empty std::function throws, and scannedAgo calls now_ without a test, so the system
  // clock fills in here.
  if (!now_) now_ = [] { return platform::Date::now(); };
}

std::string GuardianTrafficHeaderModel::countLine() const {
  // Missing flows count as 0 destinations.
  const auto n = model_.flows() ? static_cast<std::int64_t>(model_.flows()->flows.size()) : 0;
  return texts_.localizer().localized("guardian_traffic_since", "Since connect \u00B7 %lld destinations",
                                      {texts_.locale().integer(n)});
}

std::string GuardianTrafficHeaderModel::privacyLine() const {
  const std::string name = texts_.nameOrProduct();
  // English takes the desktop wording directly from the constant; other languages look up the key,
  // with the phone wording as the default. The numbered placeholders let two arguments fill three
  // places, as %2$@ occurs twice.
  if (texts_.usesEnglish()) return kit::Localizer::format(kDesktopPrivacy, {name, texts_.displayName});
  return texts_.localizer().localized("guardian_traffic_privacy", kPhonePrivacy, {name, texts_.displayName});
}

std::string GuardianTrafficHeaderModel::askLabel() const {
  return texts_.localizer().localized("ask_button", "Ask %@", {texts_.displayName});
}

bool GuardianTrafficHeaderModel::scanEnabled() const {
  // scanHosts drops the service's own hosts, so a list holding nothing else keeps the button
  // disabled.
  return model_.flows() && !model_.scanning() && !model_.scanHosts().empty();
}

std::string GuardianTrafficHeaderModel::scanLabel() const {
  return texts_.localized(model_.scanning() ? "Scanning\u2026" : "Scan");
}

GuardianTrafficHeaderModel::Status GuardianTrafficHeaderModel::status() const {
  // Tested first, so an error left by an earlier scan stays hidden while there are no flows.
  if (!model_.flows()) return Status::notConnected;
  return model_.scanError() ? Status::error : Status::none;
}

std::string GuardianTrafficHeaderModel::statusText() const {
  switch (status()) {
    case Status::notConnected: return texts_.localized("Scanning works while you're connected.");
    // status returns error only when scanError is set, which is what makes the dereference valid.
    case Status::error: return GuardianReportModel::errorText(*model_.scanError(), texts_.localizer());
    case Status::none: break;
  }
  return {};
}

std::string GuardianTrafficHeaderModel::lastScanTitle() const { return texts_.localized("Last scan"); }

std::string GuardianTrafficHeaderModel::scannedAgo() const { return guardianScannedAgo(model_, texts_, now_()); }

std::vector<std::string> GuardianTrafficHeaderModel::confirmHosts() const {
  std::vector<std::string> out;
  // scanHosts returns copies, so moving the names out leaves the model's flows intact.
  for (auto& f : model_.scanHosts()) out.push_back(std::move(f.host));
  return out;
}

std::string GuardianTrafficHeaderModel::confirmTitle() const { return texts_.localized("Send these destinations?"); }

std::string GuardianTrafficHeaderModel::confirmBackground() const {
  return texts_.localizer().localized(
      "guardian_scan_background",
      "%@ already checks these addresses in the background; a scan fetches the full report.",
      {texts_.nameOrProduct()});
}

std::string GuardianTrafficHeaderModel::confirmSends(std::size_t count) const {
  return texts_.localizer().localized("guardian_scan_sends", "The scan sends these %lld addresses and your device id.",
                                      {texts_.locale().integer(static_cast<std::int64_t>(count))});
}

void GuardianTrafficHeaderModel::send(GuardianTrafficModel::Done done) {
  // scan never touches the confirming flag, not even when it returns early, so the flag has to be
  // reset here.
  model_.setConfirming(false);
  model_.scan(std::move(done));
}

}  // namespace sarn::app
