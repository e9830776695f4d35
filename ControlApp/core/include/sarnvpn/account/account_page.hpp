// The Account page's readings: whether the brand has the account section, the device id as shown
// and the version text.
#pragma once

#include <platform/bundle_info.hpp>

#include <string>
#include <string_view>

namespace sarn::app::account_page {

// Only the brand whose account-service key is exactly "sarnvpn" has accounts.
bool showsAccountSection(std::string_view cashierKey);
// The first 8 characters of the client id (all of a shorter one) and "…".
std::string deviceIDText(std::string_view clientID);
// "CFBundleShortVersionString (CFBundleVersion)"; a missing value is empty.
std::string versionText(const platform::BundleInfo& bundle);

}  // namespace sarn::app::account_page
