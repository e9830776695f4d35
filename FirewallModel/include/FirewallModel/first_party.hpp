// How an entry of the first-party list reads: lower-cased and trimmed; "=host" names exactly that
// host; an IPv4 or IPv6 address (brackets and a "%zone" ignored for IPv6) names that address;
// anything else is a domain suffix. Nothing is left of an entry of blanks only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::firewall {

struct FirstPartyEntry {
  enum class Kind { exactHost, address, domainSuffix };

  Kind kind = Kind::domainSuffix;
  std::string value;                       // the host, the bare address text, or the suffix
  std::vector<std::uint8_t> addressBytes;  // 4 or 16 bytes for an address, else empty

  friend bool operator==(const FirstPartyEntry&, const FirstPartyEntry&) = default;
};

std::optional<FirstPartyEntry> parseFirstPartyEntry(std::string_view entry);
// Every entry that reads as something, in order.
std::vector<FirstPartyEntry> parseFirstPartyEntries(const std::vector<std::string>& entries);

}  // namespace sarn::firewall
