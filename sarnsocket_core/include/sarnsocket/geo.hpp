// The geo map: sorted IPv4 and IPv6 ranges labelled with two-letter country codes ("SSGEO1"
// documents), installed whole after validation and searched by bisection in the stored bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ss::geo {

inline constexpr std::size_t MAX_DOCUMENT_BYTES = 67108864;  // 64 MiB
inline constexpr std::size_t HEADER_BYTES = 32;
inline constexpr std::size_t V4_RECORD_BYTES = 7;
inline constexpr std::size_t V6_RECORD_BYTES = 19;

using CountryCode = std::array<char, 2>;

struct GeoMap {
  std::vector<std::uint8_t> bytes;
  std::uint32_t v4_count = 0;
  std::uint32_t v6_count = 0;
  std::uint32_t built_day = 0;
  std::uint32_t flags = 0;
};

struct Header {
  std::span<const std::uint8_t> v4;  // 7 * count bytes
  std::span<const std::uint8_t> v6;  // 19 * count bytes
  std::uint32_t built_day = 0;
  std::uint32_t flags = 0;
};

struct Counts {
  std::uint32_t v4 = 0;
  std::uint32_t v6 = 0;
};

// The header check shared by install and lookup: the two tables or an error text ("geo: ...").
std::variant<Header, std::string> parse_header(std::span<const std::uint8_t> document);
// Validates and installs a copy: the record counts, or an error text; a failure keeps the old map.
std::variant<Counts, std::string> install(std::span<const std::uint8_t> document);
void clear();
std::shared_ptr<const GeoMap> current();
// The country of an address (names have none).
std::optional<CountryCode> lookup(std::string_view host);
// ss_geo_info.
std::string info_json();

// ss_set_geo: install, or clear for a null or empty buffer; 0 installed or cleared, -1 refused
// (logged at warning as "[geo] refused: <reason>", target sarnsocket_core::ffi), -2 internal fault.
int set_geo(const std::uint8_t* data, std::size_t len);

}  // namespace ss::geo
