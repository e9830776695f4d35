// Strict readers of the records' JSON fields: a required key that is missing or of the wrong JSON
// type fails the record; an optional key that is missing or null gives no value. Integers follow one
// of two rules, as each record's format says: an integer token only, or any number whose value is
// integral and within 64 bits (7 and 7.0, not 7.5 or 1e30).
#pragma once

#include <platform/date.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sarn::kit::json_fields {

using json = nlohmann::json;

enum class IntegerRule { token, integral };

// The value under `key`; none when `object` is no object or has no such key.
inline const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A list of texts; none when `v` is no array or one of its items is no text.
inline std::optional<std::vector<std::string>> textList(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const json& object, IntegerRule rule = IntegerRule::token)
      : j_(object), ok_(object.is_object()), rule_(rule) {}
  bool ok() const { return ok_; }

  std::string text(const char* key) {
    const json* v = find(key);
    if (v && v->is_string()) return v->get<std::string>();
    ok_ = false;
    return {};
  }
  bool flag(const char* key) {
    const json* v = find(key);
    if (v && v->is_boolean()) return v->get<bool>();
    ok_ = false;
    return false;
  }
  std::int64_t integer(const char* key) {
    const json* v = find(key);
    if (auto i = asRuleInteger(v)) return *i;
    ok_ = false;
    return 0;
  }
  double number(const char* key) {
    const json* v = find(key);
    if (v && v->is_number()) return v->get<double>();
    ok_ = false;
    return 0;
  }
  platform::Date date(const char* key) { return platform::Date{number(key)}; }
  std::optional<std::int64_t> optionalInteger(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (auto i = asRuleInteger(v)) return i;
    ok_ = false;
    return std::nullopt;
  }
  std::optional<std::string> optionalText(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    ok_ = false;
    return std::nullopt;
  }
  std::optional<bool> optionalFlag(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    ok_ = false;
    return std::nullopt;
  }
  // The value under a required key, or null (and failure) when it is missing.
  const json& member(const char* key) {
    static const json none;
    const json* v = find(key);
    if (v) return *v;
    ok_ = false;
    return none;
  }
  const json* optionalMember(const char* key) {
    const json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail() { ok_ = false; }

  static std::optional<std::int64_t> asInteger(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
  }
  // An integer token, or a floating-point number with an integral value, within 64 bits.
  static std::optional<std::int64_t> asIntegral(const json* v) {
    if (auto i = asInteger(v)) return i;
    if (!v || !v->is_number_float()) return std::nullopt;
    const double d = v->get<double>();
    if (d != std::trunc(d)) return std::nullopt;
    return inRange(d);
  }
  // Any number cut toward zero, when the result lies within 64 bits.
  static std::optional<std::int64_t> asTruncated(const json* v) {
    if (auto i = asInteger(v)) return i;
    if (!v || !v->is_number_float()) return std::nullopt;
    return inRange(std::trunc(v->get<double>()));
  }

 private:
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  static std::optional<std::int64_t> inRange(double whole) {
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
  }
  std::optional<std::int64_t> asRuleInteger(const json* v) const {
    return rule_ == IntegerRule::integral ? asIntegral(v) : asInteger(v);
  }
  const json* find(const char* key) const { return json_fields::member(j_, key); }
  const json& j_;
  bool ok_;
  IntegerRule rule_;
};

// A number for JSON: none when it is not finite; whole values as integers, as the platform writes them.
inline std::optional<json> number(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return json(static_cast<std::int64_t>(d));
  return json(d);
}

}  // namespace sarn::kit::json_fields
