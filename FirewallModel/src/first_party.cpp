/*
 * Turns the texts of a first-party list into typed entries: an exact host, an IP address or a
 * domain suffix. Each text is trimmed and lowercased, then tried as these kinds in a fixed order,
 * with the suffix as the last resort.
 */
#include <FirewallModel/first_party.hpp>

#include <arpa/inet.h>

namespace sarn::firewall {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Host names are ASCII (international names travel in their ASCII form), so only ASCII letters fold.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::vector<std::uint8_t>> addressOf(int family, const std::string& text) {
  std::uint8_t bytes[16];
  if (text.find('\0') != std::string::npos || ::inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + (family == AF_INET ? 4 : 16));
}

}  // namespace

std::optional<FirstPartyEntry> parseFirstPartyEntry(std::string_view entry) {
  const std::string text = lowerASCII(trim(entry));
  if (text.empty()) return std::nullopt;
  if (text.front() == '=') return FirstPartyEntry{FirstPartyEntry::Kind::exactHost, text.substr(1), {}};
  if (auto v4 = addressOf(AF_INET, text)) return FirstPartyEntry{FirstPartyEntry::Kind::address, text, std::move(*v4)};
  std::string bare = text;
  // Brackets go before the zone: "[fe80::1%en0]" becomes "fe80::1%en0", then "fe80::1".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (const auto zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
  if (auto v6 = addressOf(AF_INET6, bare)) return FirstPartyEntry{FirstPartyEntry::Kind::address, bare, std::move(*v6)};
  return FirstPartyEntry{FirstPartyEntry::Kind::domainSuffix, text, {}};
}

std::vector<FirstPartyEntry> parseFirstPartyEntries(const std::vector<std::string>& entries) {
  std::vector<FirstPartyEntry> out;
  // Blank entries are dropped; order and duplicates stay.
  for (const auto& e : entries)
    if (auto parsed = parseFirstPartyEntry(e)) out.push_back(std::move(*parsed));
  return out;
}

}  // namespace sarn::firewall
