// Property lists in either form: the binary one (property_list_binary.cpp) or XML
// (property_list_xml.cpp), told apart by their first bytes.
#include "property_list_forms.hpp"

#include <cstring>

namespace sarn::platform::plist {

ParseResult parse(std::span<const std::uint8_t> bytes, const Limits& limits) {
  ParseResult result;
  if (bytes.size() > limits.maxInputBytes) {
    result.error = "property list larger than " + std::to_string(limits.maxInputBytes) + " bytes";
    return result;
  }
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) return detail::parseBinary(bytes, limits);

  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find('<') == std::string_view::npos) {
    result.error = "not a property list";
    return result;
  }
  return detail::parseXML(text, limits);
}

}  // namespace sarn::platform::plist
