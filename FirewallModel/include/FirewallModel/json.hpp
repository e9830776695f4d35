// The JSON form of the firewall files. Writing: one compact object, keys in field order, empty
// optionals left out (an optional text that is "" is still written). Reading is strict: a
// required key that is missing or null, a value of another type, a number that is not an integer
// token for an integer field (3.0 is not), outside 64 bits (32 for "pid"), or an enumeration text
// outside its list makes the whole document unreadable; keys it does not know are ignored.
#pragma once

#include <FirewallModel/records.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::firewall {

template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // why not, naming the key: `apps["a"].policy: "maybe" is not one of ...`
  explicit operator bool() const { return value.has_value(); }
};

// For FWRules, FWFlows, FWAsks, FWProtectState and FWFirstParty.
template <typename T>
Decoded<T> decode(std::string_view json);
template <>
Decoded<FWRules> decode<FWRules>(std::string_view json);
template <>
Decoded<FWFlows> decode<FWFlows>(std::string_view json);
template <>
Decoded<FWAsks> decode<FWAsks>(std::string_view json);
template <>
Decoded<FWProtectState> decode<FWProtectState>(std::string_view json);
template <>
Decoded<FWFirstParty> decode<FWFirstParty>(std::string_view json);

// None when the record has no JSON form: a text that is not UTF-8, or a date that is not finite.
std::optional<std::string> encode(const FWRules& rules);
std::optional<std::string> encode(const FWFlows& flows);
std::optional<std::string> encode(const FWAsks& asks);
std::optional<std::string> encode(const FWProtectState& state);
std::optional<std::string> encode(const FWFirstParty& firstParty);
// Whether one record has a JSON form (every text UTF-8, every number finite): one that has none
// would leave its whole file unwritten.
bool encodable(const FWFlow& flow);
bool encodable(const FWAsk& ask);

}  // namespace sarn::firewall
