/*
 * Builds the account page's texts, the id cut to eight characters plus an ellipsis, and shows the
 * account section just for the exact key "sarnvpn".
 */
#include <sarnvpn/account/account_page.hpp>

namespace sarn::app::account_page {

bool showsAccountSection(std::string_view cashierKey) { return cashierKey == "sarnvpn"; }

std::string deviceIDText(std::string_view clientID) {
  // The id is ASCII hexadecimal: bytes are characters.
  return std::string(clientID.substr(0, 8)) + "\u2026";
}

std::string versionText(const platform::BundleInfo& bundle) {
  return bundle.text("CFBundleShortVersionString").value_or("") + " (" + bundle.text("CFBundleVersion").value_or("") + ")";
}

}  // namespace sarn::app::account_page
