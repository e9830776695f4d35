// Property-list values and their two file forms: binary ("bplist00") and XML. Reading takes either
// form; writing produces the binary form. Every reader of outside bytes goes through `parse`, which
// bounds size, nesting and expansion and refuses malformed input with a reason.
#pragma once

#include <platform/date.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::platform::plist {

struct Value;
using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// Text is UTF-8. Integers are 64-bit signed (an unsigned value above the signed range keeps its
// bit pattern). Reals are doubles; a single-precision real is widened.
struct Value {
  using Storage = std::variant<std::string, std::int64_t, double, bool, Bytes, Date, Array, Dictionary>;
  Storage data;

  Value() : data(std::string()) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::int64_t i) : data(i) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(double d) : data(d) {}
  Value(bool b) : data(b) {}
  Value(Bytes b) : data(std::move(b)) {}
  Value(Date d) : data(d) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Dictionary d) : data(std::move(d)) {}

  template <typename T>
  bool is() const { return std::holds_alternative<T>(data); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&data); }
  template <typename T>
  T* get() { return std::get_if<T>(&data); }

  friend bool operator==(const Value&, const Value&) = default;
};

struct Limits {
  std::size_t maxInputBytes = 8u << 20;
  std::size_t maxDepth = 128;
  // Bounds what a binary list that shares objects can expand to.
  std::size_t maxValues = 1u << 20;
  std::size_t maxPayloadBytes = 64u << 20;
};

struct ParseResult {
  std::optional<Value> value;
  std::string error;  // why the input was refused; empty on success
};

// Reads a property list in the binary or the XML form.
ParseResult parse(std::span<const std::uint8_t> bytes, const Limits& limits = {});
inline ParseResult parse(std::string_view text, const Limits& limits = {}) {
  return parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limits);
}

// The binary form; none when the value cannot be written (nesting beyond the limit).
std::optional<Bytes> toBinary(const Value& value, const Limits& limits = {});
// The XML form, for people and tools; none as for toBinary.
std::optional<std::string> toXML(const Value& value, const Limits& limits = {});

}  // namespace sarn::platform::plist
