// How the Guardian reads host texts: the host of a URL or host text, address literals, and the
// canonical form of a name. Shared by the first-party set and the scoring endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit::hosttext {

// The host of a URL, "host:port", "[v6]:port", "user@host" or plain host; none when nothing is left.
std::optional<std::string_view> extractHost(std::string_view text);

struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;  // 4 or 16
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};
// A dotted-quad IPv4 or an IPv6 literal (no brackets, no zone); an IPv4-mapped IPv6 address gives
// its IPv4 address.
std::optional<Address> parseAddress(std::string_view text);
// The address as inet_ntop writes it.
std::string addressText(const std::uint8_t* bytes, std::size_t size);

// Lower case, no leading "*." and no dots at either end, into `out`; false for an empty result or
// one holding white space or ":".
bool canonicalName(std::string_view text, std::string& out);

// Lower case (Unicode) of any text.
std::string lower(std::string_view text);

}  // namespace sarn::kit::hosttext
