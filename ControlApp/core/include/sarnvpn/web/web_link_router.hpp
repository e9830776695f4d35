// WebLinkRouter: the hosts of the brand's web site and the one rule for which web links may be
// opened (https on a listed host, nothing else), and the eSIM destination other pages hand the
// eSIM page. The first listed host is the site host: the site's pages live under it.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <platform/bundle_info.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class WebLinkRouter {
 public:
  static constexpr std::string_view kHostsKey = "BrandWebLinkHosts";

  // The key's text split at ",": pieces trimmed of spaces and tabs, lower-cased, empty ones left
  // out, in their order. A text holding "$(" (a build setting never filled in) gives none.
  static std::vector<std::string> parseHosts(const std::optional<std::string>& value);
  // True for an https URL (scheme in any case) whose host, lower-cased, is one of `hosts` exactly:
  // no sub-domains, any port and path.
  static bool isAllowed(std::string_view url, const std::vector<std::string>& hosts);

  // The hosts are read once, here.
  explicit WebLinkRouter(const platform::BundleInfo& bundle);
  explicit WebLinkRouter(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}

  const std::vector<std::string>& allowedHosts() const { return hosts_; }
  bool isAllowed(std::string_view url) const { return isAllowed(url, hosts_); }
  std::optional<std::string> siteHost() const;
  // "https://" + site host + path, when there is a site host and that forms a URL.
  std::optional<std::string> sitePage(std::string_view path) const;
  std::optional<std::string> privacyURL() const { return sitePage("/privacy"); }

  // Published: an eSIM destination for the eSIM page to open; none at start.
  const std::optional<std::string>& esimDestination() const { return esimDestination_; }
  void setEsimDestination(std::optional<std::string> destination);
  Signal& changed() { return changed_; }

 private:
  std::vector<std::string> hosts_;
  std::optional<std::string> esimDestination_;
  Signal changed_;
};

}  // namespace sarn::app
