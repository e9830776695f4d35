/*
 * Turns the places and hosts handed over by setData into the texts, sizes and colours of a traffic
 * map with one bubble per country. Nothing is drawn or cached here: answers are worked out on
 * request from the stored lists. The selection, held as a place id, changes a bubble's opacity and
 * decides both the destination rows and their header. Bubble sizes are relative to the place with
 * the most bytes, so new data can resize all of them at once.
 */
#include <sarnvpn/traffic/map_page.hpp>

#include <sarnvpn/shell/byte_count_formatter.hpp>

#include <SarnVPNKit/locale_formats.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::app {
namespace {

constexpr std::string_view kDot = " \u00B7 ";

// Bytes outside a to z pass through unchanged, so multi-byte UTF-8 survives and the result does
// not depend on the process locale.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Writes one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. U+1F1E9 takes the last branch and becomes F0 9F 87 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

MacMapPage::MacMapPage(const kit::Localizer& texts, AppName appName) : texts_(texts), appName_(std::move(appName)) {}

void MacMapPage::setData(std::vector<MapPlace> places, std::vector<MapHost> hosts,
                         std::optional<platform::Date> updatedAt) {
  places_ = std::move(places);
  hosts_ = std::move(hosts);
  updatedAt_ = updatedAt;
}

// The square root makes the variable part of a bubble's area, not its diameter, follow the bytes.
// The busiest place gets 54, one with a quarter of its bytes gets 14 + 40 * 0.5 = 34, and one with
// no bytes keeps the minimum of 14.
double MacMapPage::bubbleDiameter(const MapPlace& p) const {
  std::int64_t most = 0;
  for (const auto& q : places_) most = std::max(most, q.bytes);
  // With no traffic anywhere the divisor becomes 1, which avoids 0 / 0.
  const double d = most >= 2 ? static_cast<double>(most) : 1.0;
  // The upper clamp matters when p is not one of the stored places and has more bytes than any of
  // them.
  const double share = std::clamp(static_cast<double>(std::max<std::int64_t>(p.bytes, 0)) / d, 0.0, 1.0);
  return 14 + 40 * std::sqrt(share);
}

MacMapPage::BubbleColour MacMapPage::bubbleColour(const MapPlace& p) {
  return p.blocked > 0 ? BubbleColour::deepCrimson : BubbleColour::crimson;
}

double MacMapPage::bubbleOpacity(const MapPlace& p) const { return selected_ && *selected_ == p.id ? 0.85 : 0.55; }

std::string MacMapPage::flag(std::string_view code) {
  std::string out;
  for (char32_t c : kit::regionalIndicatorScalars(code)) appendUtf8(out, c);
  return out;
}

std::string MacMapPage::countryTitle(const MapPlace& p) const { return flag(upperAscii(p.id)) + " " + p.name; }

std::string MacMapPage::countrySummary(const MapPlace& p) const {
  std::string out = p.hosts == 1 ? texts_.localized("map_one_destination", "1 destination")
                                 : texts_.localized("map_destinations", "%lld destinations", {p.hosts});
  if (p.blocked > 0) {
    out += kDot;
    out += texts_.localized("map_blocked", "%lld blocked", {p.blocked});
  }
  if (!p.apps.empty()) {
    out += kDot;
    out += appsSummary(p.apps);
  }
  return out;
}

std::string MacMapPage::appsSummary(const std::set<std::string>& apps) const {
  std::vector<std::string> names;
  names.reserve(apps.size());
  // Sorting has to wait until ids are mapped to names, because the set is ordered by id.
  for (const auto& a : apps) names.push_back(appName_ ? appName_(a) : a);
  // std::string compares bytes, which for UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  std::string out;
  // Three names are listed in full; four become the first three followed by " +1".
  const std::size_t shown = names.size() < 4 ? names.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() >= 4) out += " +" + std::to_string(names.size() - 3);
  return out;
}

std::string MacMapPage::bytesText(std::int64_t bytes) {
  return ByteCountFormatter::string(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)),
                                    ByteCountFormatter::CountStyle::binary);
}

std::optional<std::string> MacMapPage::destinationsHeader() const {
  if (!selected_) return std::nullopt;
  // The id stands in for the name, so a selection that is absent from newer data still gets a
  // header.
  std::string name = *selected_;
  for (const auto& p : places_) {
    if (p.id == *selected_) {
      name = p.name;
      break;
    }
  }
  return texts_.localized("map_destinations_in", "Destinations in %@", {name});
}

std::vector<MapHost> MacMapPage::destinationRows() const {
  std::vector<MapHost> out;
  if (!selected_) return out;
  for (const auto& h : hosts_) {
    // Only the host's code is uppercased here, so the selected id must already be in upper case to
    // match. Hosts without a country are left out.
    if (h.cc && upperAscii(*h.cc) == *selected_) out.push_back(h);
  }
  return out;
}

MacMapPage::HostDot MacMapPage::hostDot(const MapHost& h) {
  // A block outranks a flag: a host with both shows deepCrimson.
  if (h.blocked >= 1) return HostDot::deepCrimson;
  return h.flagged ? HostDot::orange : HostDot::green;
}

std::string MacMapPage::hostDetail(const MapHost& h) const {
  std::string out = h.org.value_or("");
  if (!h.apps.empty()) {
    if (h.org) out += kDot;
    out += appsSummary(h.apps);
  }
  return out;
}

std::optional<std::string> MacMapPage::emptyText() const {
  // Places present means no text is needed. Hosts without places means destinations are known but
  // none could be put on the map yet, which gets a different message from having no hosts at all.
  if (!places_.empty()) return std::nullopt;
  if (hosts_.empty()) return texts_.localized("map_no_traffic", "No traffic yet.");
  return texts_.localized("map_countries_appear", "Countries appear as destinations are scored.");
}

std::optional<std::string> MacMapPage::legendTime(std::string_view timeZone) const {
  if (!updatedAt_) return std::nullopt;
  return kit::LocaleFormats(texts_.language()).shortTime(*updatedAt_, timeZone);
}

}  // namespace sarn::app
