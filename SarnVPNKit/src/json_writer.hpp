// Compact JSON written straight into a string, byte for byte what nlohmann::json's dump() gives
// for the same document: for records written often or large, building a JSON tree first costs
// several times the text itself. Members come out in the order they are written; a caller that
// must match a tree's output writes them in name order, as the tree keeps them.
#pragma once

#include <runtime/json_string.hpp>
#include <runtime/utf8.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sarn::kit {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Throws std::invalid_argument for a text that is not UTF-8, which JSON cannot carry (where
  // dump() throws its type error).
  void text(std::string_view s) {
    comma();
    escaped(s);
  }
  void integer(std::int64_t v) {
    char buf[24];
    token(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  }
  void boolean(bool v) { token(v ? "true" : "false"); }
  // A value already in its JSON form (a number, null).
  void token(std::string_view t) {
    comma();
    out_.append(t);
  }

  // An object's member: the key, then one value.
  void key(std::string_view k) {
    comma();
    escaped(k);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
  }
  void member(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      key(k);
      text(*v);
    }
  }
  void open() { begin('{'); }
  void close() { end('}'); }
  void openArray() { begin('['); }
  void closeArray() { end(']'); }

 private:
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void begin(char c) {
    comma();
    out_ += c;
    first_ = true;
  }
  void end(char c) {
    out_ += c;
    first_ = false;
  }
  void escaped(std::string_view s) {
    if (!sarn::utf8::valid(s)) throw std::invalid_argument("a text is not UTF-8");
    sarn::json::appendString(out_, s);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace sarn::kit
