/*
 * Decides which web addresses the app may open and builds pages on its own site. The host list is
 * read from the bundle once, at construction; its first entry is the site itself and the whole
 * list is what isAllowed() accepts. The class also holds the chosen eSIM destination and notifies
 * when that changes.
 */
#include <sarnvpn/web/web_link_router.hpp>

#include <platform/http_session.hpp>
#include <sarnsocket/text.hpp>

namespace sarn::app {
namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Splits at commas, trims, lowers the case and skips empty pieces: "Shop, ,WWW" gives "shop" and
// "www". A value still containing "$(" is an unexpanded build placeholder and counts as no hosts.
std::vector<std::string> WebLinkRouter::parseHosts(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value || value->find("$(") != std::string::npos) return out;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string host = ss::text::unicode_lower(trimSpacesAndTabs(piece));
    if (!host.empty()) out.push_back(std::move(host));
  }
  return out;
}

// Hosts must match exactly, so a subdomain needs its own entry. Only the address is lowered here;
// the list must already be in lower case, as parseHosts() leaves it.
bool WebLinkRouter::isAllowed(std::string_view url, const std::vector<std::string>& hosts) {
  const auto parts = platform::urlParts(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return false;
  const std::string host = ss::text::unicode_lower(parts->host);
  for (const auto& allowed : hosts)
    if (allowed == host) return true;
  return false;
}

WebLinkRouter::WebLinkRouter(const platform::BundleInfo& bundle) : hosts_(parseHosts(bundle.text(kHostsKey))) {}

std::optional<std::string> WebLinkRouter::siteHost() const {
  if (hosts_.empty()) return std::nullopt;
  return hosts_.front();
}

std::optional<std::string> WebLinkRouter::sitePage(std::string_view path) const {
  const auto host = siteHost();
  if (!host) return std::nullopt;
  // The path is joined as it stands, so it must bring its own leading slash.
  std::string url = "https://" + *host + std::string(path);
  if (!platform::isAbsoluteHttpURL(url)) return std::nullopt;
  return url;
}

void WebLinkRouter::setEsimDestination(std::optional<std::string> destination) {
  if (destination == esimDestination_) return;
  esimDestination_ = std::move(destination);
  changed_.notify();
}

}  // namespace sarn::app
