#include <sarnvpn/ask/partial_json.hpp>

#include <runtime/utf8.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sarn::app {
namespace {

constexpr int kMaxDepth = 128;

// One pass over the text. `stopped_` turns true where the text ends early or stops being JSON;
// from there on nothing more is read, and every open value returns what it has.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<PartialJson> read() {
    skipBlanks();
    auto value = readValue(0);
    if (!value) return std::nullopt;
    PartialJson out{std::move(*value), false};
    if (!stopped_) {
      skipBlanks();
      out.complete = pos_ == text_.size();
    }
    return out;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Past the blanks: true when there is more text to read.
  bool more() {
    skipBlanks();
    if (atEnd()) stopped_ = true;
    return !stopped_;
  }

  std::optional<nlohmann::json> readValue(int depth) {
    if (!more()) return std::nullopt;
    switch (peek()) {
      case '{': return depth >= kMaxDepth ? stop() : readObject(depth + 1);
      case '[': return depth >= kMaxDepth ? stop() : readArray(depth + 1);
      case '"': {
        std::string s;
        readString(s);
        return nlohmann::json(std::move(s));
      }
      case 't': return readLiteral("true", true);
      case 'f': return readLiteral("false", false);
      case 'n': return readLiteral("null", nullptr);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return readNumber();
        return stop();
    }
  }

  std::optional<nlohmann::json> stop() {
    stopped_ = true;
    return std::nullopt;
  }

  std::optional<nlohmann::json> readObject(int depth) {
    ++pos_;  // '{'
    auto object = nlohmann::json::object();
    if (!more()) return object;
    if (peek() == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      if (!more()) return object;
      if (peek() != '"') {
        stop();
        return object;
      }
      std::string key;
      if (!readString(key)) return object;  // a key cut short names nothing yet
      if (!more()) return object;
      if (peek() != ':') {
        stop();
        return object;
      }
      ++pos_;
      auto value = readValue(depth);
      if (value) object[key] = std::move(*value);
      if (stopped_ || !more()) return object;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      stop();
      return object;
    }
  }

  std::optional<nlohmann::json> readArray(int depth) {
    ++pos_;  // '['
    auto array = nlohmann::json::array();
    if (!more()) return array;
    if (peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      auto value = readValue(depth);
      if (value) array.push_back(std::move(*value));
      if (stopped_ || !more()) return array;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      stop();
      return array;
    }
  }

  std::optional<nlohmann::json> readLiteral(std::string_view word, nlohmann::json value) {
    for (char c : word) {
      if (atEnd()) return stop();
      if (peek() != c) return stop();
      ++pos_;
    }
    return value;
  }

  // A number is given once something follows it, so a value read never changes afterwards.
  std::optional<nlohmann::json> readNumber() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    auto fail = [&]() -> std::optional<nlohmann::json> { return stop(); };
    if (peek() == '-') ++pos_;
    if (atEnd()) return fail();
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail();
    }
    if (atEnd()) return fail();  // more digits may follow: a number shows once something ends it
    auto number = nlohmann::json::parse(text_.substr(start, pos_ - start), nullptr, false);
    if (number.is_discarded()) return fail();
    return number;
  }

  // Four hex digits after "\u"; false (and stopped) when cut or not hex.
  bool readHex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) {
        stopped_ = true;
        return false;
      }
      const char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else {
        stopped_ = true;
        return false;
      }
      cp = cp * 16 + d;
      ++pos_;
    }
    return true;
  }

  // One escape after the backslash; false (and stopped) when cut or invalid, adding nothing.
  bool readEscape(std::string& out) {
    if (atEnd()) {
      stopped_ = true;
      return false;
    }
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: stopped_ = true; return false;
    }
    std::uint32_t cp;
    if (!readHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {  // a low half with no high half before it
      stopped_ = true;
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The low half must follow at once; until it has arrived the character is left out (a
      // cut and a broken pair end the reading alike).
      if (text_.substr(pos_, 2) != "\\u") {
        stopped_ = true;
        return false;
      }
      pos_ += 2;
      std::uint32_t low;
      if (!readHex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        stopped_ = true;
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(cp, out);
    return true;
  }

  // Reads a string from its opening quote; true when it closed, else `out` holds its text so far.
  bool readString(std::string& out) {
    ++pos_;  // '"'
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!readEscape(out)) return false;
      } else if (c < 0x20) {
        stopped_ = true;
        return false;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        // Ill-formed, or cut between tokens: either way the reading ends before it.
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8::decode(text_, pos_, cp, bad);
        if (len == 0) {
          stopped_ = true;
          return false;
        }
        out.append(text_.substr(pos_, len));
        pos_ += len;
      }
    }
    stopped_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::optional<PartialJson> readPartialJson(std::string_view text) { return Reader(text).read(); }

}  // namespace sarn::app
