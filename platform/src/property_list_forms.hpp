// The two forms of a property list, one per file; parse() picks one by the first bytes.
#pragma once

#include <platform/property_list.hpp>

#include <span>
#include <string_view>

namespace sarn::platform::plist::detail {

ParseResult parseBinary(std::span<const std::uint8_t> bytes, const Limits& limits);
// `text` holds a '<'.
ParseResult parseXML(std::string_view text, const Limits& limits);

}  // namespace sarn::platform::plist::detail
