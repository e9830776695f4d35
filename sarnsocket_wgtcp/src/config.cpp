/*
 * Turns TOML or JSON text into a Config and checks the result. Both readers reduce each known
 * field's value to a Scalar and hand it to store_field, so type and range rules and their wording
 * are the same for either format, and the reader adds the position. load reads a TOML file, parses
 * it and then runs validate_public, while from_json stops after syntax, types and required fields.
 * Keys stay in the Config as text and are decoded by the *_bytes methods on request.
 */
#include "wgtcp/config.hpp"

#include "wgtcp/crypto.hpp"
#include <runtime/utf8.hpp>

#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace wgtcp {

std::string default_socks_listen() { return "127.0.0.1:1080"; }

// Wipes the two secrets only; the other fields are not secret.
Config::~Config() {
  crypto::wipe(private_key.data(), private_key.size());
  if (preshared_key) crypto::wipe(preshared_key->data(), preshared_key->size());
}

namespace {

// A field's index in this table is its identity throughout: kRequired, secret_field, the switch in
// store_field, the seen arrays and the element order of the JSON array form all depend on it.
// Moving or inserting a name means changing all of them together with the literal 10s.
constexpr const char* kFields[10] = {"private_key", "peer_public_key", "preshared_key", "endpoint", "address",
                                     "prefix_len",  "gateway",         "socks_listen",  "mtu",      "persistent_keepalive"};
constexpr bool kRequired[10] = {true, true, false, true, true, false, true, false, false, false};
constexpr int kNoField = -1;

int field_index(std::string_view key) {
  for (int i = 0; i < 10; ++i)
    if (key == kFields[i]) return i;
  return kNoField;
}

// Indexes 0 and 2 are private_key and preshared_key, whose values must stay out of error messages.
bool secret_field(int f) { return f == 0 || f == 2; }

// A value as the readers see it, independent of the text form.
struct Scalar {
  // kind tells which member holds the value: b, u, i, d, s or other_name. The readers use UInt for
  // zero and above and NegInt only below zero, so store_field needs just one range check for each
  // sign.
  enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object, Other } kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::string other_name;  // Kind::Other (TOML dates and times)
  Scalar() = default;
  // Not copyable, so key text is not spread over further buffers.
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
  ~Scalar() { crypto::wipe(s.data(), s.size()); }  // may hold a key text
};

// What was found, in the reader's usual form. Values of secret fields are described by kind only.
std::string describe(const Scalar& v, bool hide_value) {
  using K = Scalar::Kind;
  // With hide_value a number given for private_key is reported as just "integer", while the same
  // number given for endpoint appears as "integer `42`".
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return hide_value ? "boolean" : std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case K::UInt: return hide_value ? "integer" : "integer `" + std::to_string(v.u) + "`";
    case K::NegInt: return hide_value ? "integer" : "integer `" + std::to_string(v.i) + "`";
    case K::Float: {
      if (hide_value) return "floating point";
      std::ostringstream os;
      os << v.d;
      return "floating point `" + os.str() + "`";
    }
    case K::String: return hide_value ? "string" : "string \"" + v.s + "\"";
    case K::Array: return "sequence";
    case K::Object: return "map";
    case K::Other: return v.other_name;
  }
  return "value";
}

// Refuses a scope suffix, as in fe80::1%eth0, and brackets before asio sees the text, so only a
// bare address gets through.
Result<asio::ip::address> parse_ip(const std::string& text) {
  if (text.find('%') == std::string::npos && text.find('[') == std::string::npos) {
    std::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (!ec) return a;
  }
  return Error("invalid IP address syntax");
}

// Stores one field from a scalar; the error text has no position yet.
Result<void> store_field(Config& c, int f, const Scalar& v) {
  using K = Scalar::Kind;
  // Hides the value for secret fields, because the message travels up to the caller of load or
  // from_json.
  auto type_error = [&](const char* expected) {
    return Error("invalid type: " + describe(v, secret_field(f)) + ", expected " + expected);
  };
  switch (f) {
    // Plain text fields are stored as they come. Whether a key decodes or the endpoint has a port
    // is left to validate_public.
    case 0: case 1: case 3: case 7: {
      if (v.kind != K::String) return type_error("a string");
      std::string* dst = f == 0 ? &c.private_key : f == 1 ? &c.peer_public_key : f == 3 ? &c.endpoint : &c.socks_listen;
      // Clears the old text first, since the assignment may free its buffer or leave the tail of a
      // longer string behind.
      crypto::wipe(dst->data(), dst->size());
      *dst = v.s;
      return {};
    }
    case 2:
      // Null is accepted for this field alone and means no preshared key. For the others, even
      // optional ones such as mtu, it is a type error.
      if (v.kind == K::Null) {
        c.preshared_key.reset();
        return {};
      }
      if (v.kind != K::String) return type_error("a string");
      c.preshared_key = v.s;
      return {};
    case 4: case 6: {
      if (v.kind != K::String) return type_error("IP address");
      auto a = parse_ip(v.s);
      if (!a) return a.error();
      (f == 4 ? c.address : c.gateway) = *a;
      return {};
    }
    case 5: case 8: case 9: {
      // An integer outside the range is an "invalid value", anything that is not an integer an
      // "invalid type". For prefix_len, 300 gives "invalid value: integer `300`, expected u8",
      // while the string "24" gives an invalid type. Tighter limits, such as 32 for IPv4, come
      // later in validate_public.
      const char* expected = f == 5 ? "u8" : f == 8 ? "u64" : "u16";
      std::uint64_t max = f == 5 ? 0xFF : f == 8 ? ~0ULL : 0xFFFF;
      if (v.kind == K::NegInt) return Error("invalid value: " + describe(v, false) + ", expected " + expected);
      if (v.kind != K::UInt) return type_error(expected);
      if (v.u > max) return Error("invalid value: " + describe(v, false) + ", expected " + expected);
      if (f == 5) c.prefix_len = std::uint8_t(v.u);
      if (f == 8) c.mtu = v.u;
      if (f == 9) c.persistent_keepalive = std::uint16_t(v.u);
      return {};
    }
  }
  return {};
}

// Reports the first missing required field in table order, not in the order of the input.
Result<void> check_missing(const bool seen[10]) {
  for (int f = 0; f < 10; ++f)
    if (kRequired[f] && !seen[f]) return Error(std::string("missing field `") + kFields[f] + "`");
  return {};
}

// ---- JSON ----

constexpr int kMaxDepth = 128;

// Recursive descent over a borrowed view, which must outlive the reader. pos_ is the next unread
// byte; a method that succeeds leaves it just past what it consumed, and the first error ends the
// whole read.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : t_(text) {}

  // Accepts the Config either as an object with named fields or as an array in kFields order. Any
  // other value is still parsed, so that broken syntax is reported as such and a well-formed value
  // as a type error.
  Result<Config> read() {
    skip_ws();
    Config c;
    bool seen[10] = {};
    if (pos_ < t_.size() && t_[pos_] == '{') {
      ++pos_;
      if (auto r = read_object_fields(c, seen); !r) return r.error();
      if (auto r = check_missing(seen); !r) return at_here(r.error().message());
    } else if (pos_ < t_.size() && t_[pos_] == '[') {
      ++pos_;
      if (auto r = read_array_fields(c); !r) return r.error();
    } else if (pos_ >= t_.size()) {
      return at_here("EOF while parsing a value");
    } else {
      std::size_t start = pos_;
      Scalar v;
      if (auto r = value(v, 0); !r) return r.error();
      return at(start, "invalid type: " + describe(v, false) + ", expected struct Config");
    }
    skip_ws();
    if (pos_ != t_.size()) return at_here("trailing characters");
    return c;
  }

 private:
  Error at(std::size_t p, const std::string& msg) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < p && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return Error(msg + " at line " + std::to_string(line) + " column " + std::to_string(col + 1));
  }
  Error at_here(const std::string& msg) const { return at(pos_, msg); }

  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

  // Expects pos_ just past the opening brace. seen is filled here but judged by read, once the
  // closing brace has been found.
  Result<void> read_object_fields(Config& c, bool seen[10]) {
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // After a comma the loop insists on another key, so a trailing comma as in {"mtu":1400,}
      // fails with "key must be a string".
      skip_ws();
      if (pos_ >= t_.size()) return at_here("EOF while parsing an object");
      if (t_[pos_] != '"') return at_here("key must be a string");
      std::string key;
      if (auto r = string(key); !r) return r.error();
      skip_ws();
      if (pos_ >= t_.size()) return at_here("EOF while parsing an object");
      if (t_[pos_] != ':') return at_here("expected `:`");
      ++pos_;
      skip_ws();
      // Remembered so that duplicate and type errors point at the value rather than at the text
      // after it.
      std::size_t start = pos_;
      Scalar v;
      if (auto r = value(v, 1); !r) return r.error();
      // The value has already been parsed at this point, so an unknown key is ignored but its
      // value must still be valid JSON.
      int f = field_index(key);
      if (f != kNoField) {
        if (seen[f]) return at(start, std::string("duplicate field `") + kFields[f] + "`");
        seen[f] = true;
        if (auto r = store_field(c, f, v); !r) return at(start, r.error().message());
      }
      skip_ws();
      if (pos_ >= t_.size()) return at_here("EOF while parsing an object");
      if (t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (t_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return at_here("expected `,` or `}`");
    }
  }

  // Expects pos_ just past the opening bracket. The position of an element picks its field, so an
  // optional field in the middle cannot be left out; null at index 2 stands for no preshared key.
  Result<void> read_array_fields(Config& c) {
    int count = 0;
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        std::size_t start = pos_;
        Scalar v;
        if (auto r = value(v, 1); !r) return r.error();
        // Checked before store_field, which knows only indexes 0 to 9. An eleventh element arrives
        // with count 10 and is reported as length 11.
        if (count >= 10) return at(start, "invalid length " + std::to_string(count + 1) + ", expected struct Config with 10 elements");
        if (auto r = store_field(c, count, v); !r) return at(start, r.error().message());
        ++count;
        skip_ws();
        if (pos_ >= t_.size()) return at_here("EOF while parsing a list");
        if (t_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (t_[pos_] == ']') {
          ++pos_;
          break;
        }
        return at_here("expected `,` or `]`");
      }
    }
    // The array may end early only if no required field is left. Seven elements are enough, since
    // fields 7 to 9 are optional; with six, f stops at 6 (gateway) and the error says "invalid
    // length 6".
    for (int f = count; f < 10; ++f)
      if (kRequired[f]) return at_here("invalid length " + std::to_string(f) + ", expected struct Config with 10 elements");
    return {};
  }

  // Any JSON value; containers are skipped and only their kind is kept.
  Result<void> value(Scalar& v, int depth) {
    skip_ws();
    if (pos_ >= t_.size()) return at_here("EOF while parsing a value");
    char ch = t_[pos_];
    if (ch == '"') {
      v.kind = Scalar::Kind::String;
      return string(v.s);
    }
    if (ch == '{' || ch == '[') {
      // Bounds the recursion, so deeply nested input cannot exhaust the stack. Field values start
      // at depth 1 because the outer object or array is already open, which allows 128 open levels
      // in all.
      if (depth >= kMaxDepth) return at_here("recursion limit exceeded");
      char close = ch == '{' ? '}' : ']';
      v.kind = ch == '{' ? Scalar::Kind::Object : Scalar::Kind::Array;
      ++pos_;
      skip_ws();
      if (pos_ < t_.size() && t_[pos_] == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        skip_ws();
        if (ch == '{') {
          if (pos_ >= t_.size()) return at_here("EOF while parsing an object");
          if (t_[pos_] != '"') return at_here("key must be a string");
          std::string key;
          if (auto r = string(key); !r) return r;
          skip_ws();
          if (pos_ >= t_.size()) return at_here("EOF while parsing an object");
          if (t_[pos_] != ':') return at_here("expected `:`");
          ++pos_;
        }
        // Parsed for syntax only and dropped at the end of each pass; its destructor wipes any
        // string it held.
        Scalar inner;
        if (auto r = value(inner, depth + 1); !r) return r;
        skip_ws();
        if (pos_ >= t_.size()) return at_here(ch == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        if (t_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (t_[pos_] == close) {
          ++pos_;
          return {};
        }
        return at_here(ch == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    // Matches just the leading letters. In "nullx" the leftover x is refused by the caller, which
    // expects a comma, a closing bracket or the end of the text.
    if (t_.substr(pos_, 4) == "null") {
      pos_ += 4;
      v.kind = Scalar::Kind::Null;
      return {};
    }
    if (t_.substr(pos_, 4) == "true") {
      pos_ += 4;
      v.kind = Scalar::Kind::Bool;
      v.b = true;
      return {};
    }
    if (t_.substr(pos_, 5) == "false") {
      pos_ += 5;
      v.kind = Scalar::Kind::Bool;
      v.b = false;
      return {};
    }
    if (ch == '-' || (ch >= '0' && ch <= '9')) return number(v);
    return at_here("expected value");
  }

  // Scans the JSON number grammar by hand first, because the strto functions accept forms that
  // JSON forbids, such as leading spaces or hex. Only the checked slice is then converted.
  Result<void> number(Scalar& v) {
    std::size_t start = pos_;
    bool neg = false;
    if (t_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return at_here("invalid number");
    // A leading zero may not be followed by another digit: 0 and 0.5 pass, 01 does not.
    if (t_[pos_] == '0' && pos_ + 1 < t_.size() && t_[pos_ + 1] >= '0' && t_[pos_ + 1] <= '9')
      return at_here("invalid number");
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    bool is_float = false;
    if (pos_ < t_.size() && t_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return at_here("invalid number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (pos_ >= t_.size() || !(t_[pos_] >= '0' && t_[pos_] <= '9')) return at_here("invalid number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    }
    // Copied because the strto functions need a terminating NUL, which a string_view does not
    // promise.
    std::string text(t_.substr(start, pos_ - start));
    if (!is_float) {
      // The strto functions set errno on overflow but do not clear it on success, so a stale value
      // would look like a failure.
      errno = 0;
      if (neg) {
        long long x = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          v.kind = Scalar::Kind::NegInt;
          v.i = x;
          // "-0" counts as the unsigned 0, keeping NegInt strictly below zero.
          if (x == 0) {
            v.kind = Scalar::Kind::UInt;
            v.u = 0;
          }
          return {};
        }
      } else {
        unsigned long long x = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          v.kind = Scalar::Kind::UInt;
          v.u = x;
          return {};
        }
      }
    }
    // Reached by fractions and exponents, and by integers that do not fit 64 bits.
    // 18446744073709551616 becomes a Float here, so store_field reports it for mtu as a wrong
    // type, not as out of range.
    v.kind = Scalar::Kind::Float;
    v.d = std::strtod(text.c_str(), nullptr);
    // strtod returns infinity for something like 1e400, which is refused.
    if (!std::isfinite(v.d)) return at(start, "number out of range");
    return {};
  }

  Result<std::uint32_t> hex4() {
    if (pos_ + 4 > t_.size()) return at_here("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[pos_++];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return at_here("invalid escape");
      v = v << 4 | std::uint32_t(d);
    }
    return v;
  }

  // Expects pos_ on the opening quote and leaves it past the closing one. Decoded bytes are
  // appended to out.
  Result<void> string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= t_.size()) return at_here("EOF while parsing a string");
      char c = t_[pos_++];
      if (c == '"') return {};
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return at(pos_ - 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= t_.size()) return at_here("EOF while parsing a string");
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto h = hex4();
          if (!h) return h.error();
          std::uint32_t cp = *h;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return at_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(pos_, 2) != "\\u") return at_here("unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return lo.error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return at_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          sarn::utf8::append(cp, out);
          break;
        }
        default: return at(pos_ - 1, "invalid escape");
      }
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

// ---- TOML ----

void scalar_of(const toml::node& n, Scalar& v) {
  if (auto s = n.as_string()) {
    v.kind = Scalar::Kind::String;
    v.s = s->get();
  } else if (auto i = n.as_integer()) {
    // TOML integers are signed 64-bit, so the sign decides between NegInt and UInt.
    std::int64_t x = i->get();
    if (x < 0) {
      v.kind = Scalar::Kind::NegInt;
      v.i = x;
    } else {
      v.kind = Scalar::Kind::UInt;
      v.u = std::uint64_t(x);
    }
  } else if (auto f = n.as_floating_point()) {
    v.kind = Scalar::Kind::Float;
    v.d = f->get();
  } else if (auto b = n.as_boolean()) {
    v.kind = Scalar::Kind::Bool;
    v.b = b->get();
  } else if (n.is_array()) {
    v.kind = Scalar::Kind::Array;
  } else if (n.is_table()) {
    v.kind = Scalar::Kind::Object;
  } else {
    v.kind = Scalar::Kind::Other;
    // Neither reader can store a date or time, so only its name is kept for the type error.
    v.other_name = n.is_date() ? "date" : n.is_time() ? "time" : "date-time";
  }
}

Result<Config> read_toml(const std::string& text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Error("parse config TOML", Error(std::string(e.description()) + " at line " + std::to_string(b.line) +
                                            " column " + std::to_string(b.column)));
  }
  Config c;
  bool seen[10] = {};
  for (auto&& [key, node] : root) {
    int f = field_index(key.str());
    // Unknown keys are skipped, as in the JSON object form.
    if (f == kNoField) continue;
    // toml++ already refuses a repeated key, so seen serves check_missing alone.
    seen[f] = true;
    Scalar v;
    scalar_of(node, v);
    auto r = store_field(c, f, v);
    if (!r) {
      // The position is that of the value, not of the key.
      const auto& b = node.source().begin;
      return Error("parse config TOML", Error(r.error().message() + " for key `" + std::string(key.str()) +
                                              "` at line " + std::to_string(b.line) + " column " + std::to_string(b.column)));
    }
  }
  if (auto r = check_missing(seen); !r) return Error("parse config TOML", r.error());
  return c;
}

}  // namespace

Result<Config> Config::from_json(std::string_view text) { return JsonReader(text).read(); }

Result<Config> Config::load(const std::filesystem::path& path) {
  std::string display = path.string();
  if (!sarn::utf8::valid(display)) {
    std::string fixed;
    for (char ch : display) fixed += static_cast<unsigned char>(ch) < 0x80 ? ch : '?';
    display = fixed;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("read config " + display, Error(std::system_category().message(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("read config " + display, Error(std::system_category().message(errno)));
  if (!sarn::utf8::valid(text)) {
    crypto::wipe(text.data(), text.size());
    return Error("read config " + display, Error("stream did not contain valid UTF-8"));
  }
  auto c = read_toml(text);
  // Wiped before the result is looked at, so the raw text with its keys is cleared on failure as
  // well as on success.
  crypto::wipe(text.data(), text.size());
  if (!c) return c.error();
  if (auto v = c->validate_public(); !v) return v.error();
  return c;
}

// Checks what the types cannot express and returns the first failure. The keys are decoded only to
// see whether they parse.
Result<void> Config::validate_public() const {
  if (auto k = wg::parse_key(private_key); !k) return Error("private_key", k.error());
  if (auto k = wg::parse_key(peer_public_key); !k) return Error("peer_public_key", k.error());
  if (preshared_key) {
    if (auto k = wg::parse_key(*preshared_key); !k) return Error("preshared_key", k.error());
  }
  // Only asks for a colon; host and port are not examined further here.
  if (endpoint.find(':') == std::string::npos) {
    return Error("endpoint must be host:port (the server's TCP carrier port)");
  }
  // Comes before the limits below, which look at the family of address alone.
  if (address.is_v4() != gateway.is_v4()) {
    return Error("address " + address.to_string() + " and gateway " + gateway.to_string() +
                 " must be the same address family");
  }
  bool v4 = address.is_v4();
  unsigned max_prefix = v4 ? 32 : 128;
  // The lower bounds are the packet sizes IPv4 and IPv6 require each host and link to handle.
  std::uint64_t min_mtu = v4 ? 576 : 1280;
  if (prefix_len > max_prefix) {
    return Error("prefix_len " + std::to_string(prefix_len) + " must be <= " + std::to_string(max_prefix) + " for " +
                 (v4 ? "IPv4" : "IPv6"));
  }
  if (mtu < min_mtu || mtu > 65535) {
    return Error("mtu " + std::to_string(mtu) + " out of range (" + std::to_string(min_mtu) + "..65535)");
  }
  return {};
}

Result<Key> Config::private_key_bytes() const { return wg::parse_key(private_key); }
Result<Key> Config::peer_public_key_bytes() const { return wg::parse_key(peer_public_key); }

// An absent key and an empty text both give a successful, empty optional; an error means a text
// that did not decode.
Result<std::optional<Key>> Config::preshared_key_bytes() const {
  if (!preshared_key || preshared_key->empty()) return std::optional<Key>();
  auto k = wg::parse_key(*preshared_key);
  if (!k) return k.error();
  return std::optional<Key>(*k);
}

}  // namespace wgtcp
