#include <sarnvpn/shell/desktop_services.hpp>

#include <runtime/log.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace sarn::app {

bool isOpenableUrl(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // Besides web and mail: the payment URIs of the on-chain rails the eSIM checkout knows, which the
  // desktop hands to a wallet. Nothing local hides behind them.
  static constexpr std::array<std::string_view, 5> kAllowed = {"http", "https", "mailto", "ethereum", "tron"};
  if (std::find(kAllowed.begin(), kAllowed.end(), scheme) == kAllowed.end()) return false;
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme == "ethereum" || scheme == "tron") return !rest.empty() && rest[0] != '/';
  // A web URL names a host.
  return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
}

bool UrlOpener::startOpening(std::string_view url, Completion done) {
  const bool opened = openExternally(url);
  if (done) done(opened);
  return opened;
}

bool UrlOpener::open(std::string_view url, const Completion& completion) {
  if (isOpenableUrl(url)) return startOpening(url, completion);
  SARN_LOG_WARN("sarnvpn::links", "not opening a URL of a refused scheme: {}", std::string(url.substr(0, url.find(':'))));
  if (completion) completion(false);
  return false;
}

}  // namespace sarn::app
