// Helpers shared by the eSIM record decoders.
#pragma once

#include <SarnVPNKit/json_fields.hpp>

#include <optional>
#include <type_traits>
#include <vector>

namespace sarn::app::esim::decoding {

using kit::json_fields::IntegerRule;
using kit::json_fields::Reader;
using json = nlohmann::json;

// The record type a decoder yields: T for a decoder returning std::optional<T>.
template <typename Decode>
using Decoded = typename std::invoke_result_t<Decode&, const json&>::value_type;

// Every element through `decode`; none when `v` is no array or any element fails.
template <typename Decode>
std::optional<std::vector<Decoded<Decode>>> list(const json& v, Decode& decode) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Decoded<Decode>> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto decoded = decode(item);
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

// A required list: missing, null or failing fails the reader.
template <typename Decode>
std::vector<Decoded<Decode>> requiredList(Reader& r, const char* key, Decode decode) {
  auto out = list(r.member(key), decode);
  if (!out) {
    r.fail();
    return {};
  }
  return std::move(*out);
}

// An optional list: missing or null is absent; anything else must decode or fails the reader.
template <typename Decode>
std::optional<std::vector<Decoded<Decode>>> optionalList(Reader& r, const char* key, Decode decode) {
  const json* v = r.optionalMember(key);
  if (!v) return std::nullopt;
  auto out = list(*v, decode);
  if (!out) r.fail();
  return out;
}

}  // namespace sarn::app::esim::decoding
