/*
 * Converts the firewall records to and from JSON. A decode parses the text into a document, then a
 * reader for the record type pulls out its fields through Object, which checks presence and type
 * and hands a Where along for error messages. An encode skips the document: a write function per
 * record pushes members through Writer straight into a string. Both directions give up at the
 * first problem by throwing a private type, which decodeWith and encodeWith turn into a return
 * value, so a caller gets a whole record or none.
 */
#include <FirewallModel/json.hpp>

#include <runtime/json_string.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace sarn::firewall {
namespace {

using json = nlohmann::json;

// Ends a decode; caught at the decode<T> boundary, never outside it.
struct Unreadable {
  std::string message;
};

// Where a value sits in the document, spelled out only when an error names it.
struct Where {
  // Points at the parent place, often a local of the calling reader, so a Where must not outlive
  // the one it was made from.
  const Where* up = nullptr;
  const char* key = nullptr;  // a member, or else ...
  std::size_t index = 0;      // ... an element of an array
  const std::string* appKey = nullptr;  // a member whose name is data (apps["…"])

  std::string str() const {
    std::string base = up ? up->str() : std::string();
    // Dumped as JSON so that quotes or control characters in an app's name come out escaped.
    if (appKey) return base + "[" + json(*appKey).dump() + "]";
    if (key) return base.empty() ? key : base + "." + key;
    return base + "[" + std::to_string(index) + "]";
  }
  Where member(const char* k) const { return Where{this, k, 0, nullptr}; }
  Where element(std::size_t i) const { return Where{this, nullptr, i, nullptr}; }
};

[[noreturn]] void fail(const Where& where, const std::string& why) {
  const std::string path = where.str();
  throw Unreadable{path.empty() ? why : path + ": " + why};
}

std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fractional number";
    // The library keeps signed and unsigned integers as separate types, and both land here.
    default: return "an integer";
  }
}

std::int64_t asInt64(const json& v, const Where& where) {
  // The parser stores a number without a minus sign as unsigned, and is_number_integer accepts
  // that type too. This branch must come first: 9223372036854775807 passes, while one more is
  // refused instead of wrapping to a negative value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(where, "does not fit in 64 bits");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A whole value written as 3.0 or 1e3 is still not an integer token.
  fail(where, "expected an integer, found " + typeName(v));
}

// Takes integer and fractional tokens alike, so 1700000000 and 1700000000.0 give the same date.
double asDate(const json& v, const Where& where) {
  if (!v.is_number()) fail(where, "expected a number of seconds, found " + typeName(v));
  return v.get<double>();
}

std::string asText(const json& v, const Where& where) {
  if (!v.is_string()) fail(where, "expected a text, found " + typeName(v));
  return v.get<std::string>();
}

template <typename Enum>
Enum asEnum(const json& v, const Where& where) {
  if (!v.is_string()) fail(where, "expected a text, found " + typeName(v));
  const auto& text = v.get_ref<const std::string&>();
  // The match is exact, including case, and an unknown text fails the whole record; no default
  // value is put in its place.
  if (auto e = fromRawValue<Enum>(text)) return *e;
  fail(where, "\"" + text + "\" is not one of its values");
}

// One JSON object being read.
class Object {
 public:
  Object(const json& j, const Where& where) : j_(j), where_(where) {
    if (!j_.is_object()) fail(where_, "expected an object, found " + typeName(j_));
  }

  // Null is refused just like an absent member, only with another message. The returned reference
  // points into the parsed document.
  const json& required(const char* key) const {
    const auto it = j_.find(key);
    if (it == j_.end()) fail(where_.member(key), "missing");
    if (it->is_null()) fail(where_.member(key), "null");
    return *it;
  }
  // Absent and null both mean "no value". Members that no reader asks for are never looked at, so
  // extra ones do no harm.
  const json* optional(const char* key) const {
    const auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }

  std::string text(const char* key) const { return asText(required(key), where_.member(key)); }
  bool flag(const char* key) const {
    const json& v = required(key);
    if (!v.is_boolean()) fail(where_.member(key), "expected true or false, found " + typeName(v));
    return v.get<bool>();
  }
  std::int64_t integer(const char* key) const { return asInt64(required(key), where_.member(key)); }
  std::int32_t integer32(const char* key) const {
    const std::int64_t v = integer(key);
    // Checked before the cast: 2147483648 fails here, where the cast alone would turn it into a
    // negative number.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      fail(where_.member(key), "does not fit in 32 bits");
    return static_cast<std::int32_t>(v);
  }
  double date(const char* key) const { return asDate(required(key), where_.member(key)); }
  template <typename Enum>
  Enum enumeration(const char* key) const {
    return asEnum<Enum>(required(key), where_.member(key));
  }
  std::optional<std::string> optionalText(const char* key) const {
    const json* v = optional(key);
    // Only absence and null are forgiven; a value of the wrong type still fails the decode.
    if (!v) return std::nullopt;
    return asText(*v, where_.member(key));
  }
  std::optional<double> optionalDate(const char* key) const {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    return asDate(*v, where_.member(key));
  }
  // Each element of a required array through `read(element, where)`.
  template <typename Read>
  void each(const char* key, Read read) const {
    const json& v = required(key);
    // The element places point to this local, so `read` must not keep the Where it is given.
    const Where array = where_.member(key);
    if (!v.is_array()) fail(array, "expected an array, found " + typeName(v));
    // An element that fails ends the whole decode by throwing; a bad one is not skipped.
    for (std::size_t i = 0; i < v.size(); ++i) read(v[i], array.element(i));
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    each(key, [&](const json& e, const Where& where) { out.push_back(asText(e, where)); });
    return out;
  }
  const Where& where() const { return where_; }

 private:
  // Both members are references, so an Object is usable only while the document and the Where
  // behind it are alive. The readers keep it as a local for that reason, and a temporary Where
  // must not be passed in from a declaration.
  const json& j_;
  const Where& where_;
};

FWAppRule readAppRule(const json& j, const Where& where) {
  const Object o(j, where);
  return FWAppRule{
      .policy = o.enumeration<FWAppRule::Policy>("policy"),
      .route = o.enumeration<FWAppRule::Route>("route"),
      .allowHosts = o.texts("allowHosts"),
      .denyHosts = o.texts("denyHosts"),
      .name = o.optionalText("name"),
  };
}

// The fields a flow and a question about it share, in their stored order.
template <typename Record>
void readFlowFields(const Object& o, Record& r) {
  // The order here decides which error is reported when several fields are bad, as the first
  // failure throws.
  r.at = o.date("at");
  r.app = o.text("app");
  r.pid = o.integer32("pid");
  r.host = o.text("host");
  r.address = o.text("address");
  r.port = o.integer("port");
  r.udp = o.flag("udp");
}

FWFlow readFlow(const json& j, const Where& where) {
  const Object o(j, where);
  FWFlow f;
  readFlowFields(o, f);
  f.verdict = o.enumeration<FWVerdict>("verdict");
  f.reason = o.text("reason");
  return f;
}

FWAsk readAsk(const json& j, const Where& where) {
  const Object o(j, where);
  FWAsk a;
  a.id = o.text("id");
  readFlowFields(o, a);
  return a;
}

FWAnswer readAnswer(const json& j, const Where& where) {
  const Object o(j, where);
  return FWAnswer{
      .id = o.text("id"),
      .verdict = o.enumeration<FWVerdict>("verdict"),
      .scope = o.enumeration<FWAnswer::Scope>("scope"),
  };
}

FWProtectState::List readList(const json& j, const Where& where) {
  const Object o(j, where);
  return FWProtectState::List{.id = o.text("id"), .name = o.text("name"), .entries = o.integer("entries")};
}

// Has static lifetime because the Objects of the top-level readers hold a reference to it and the
// places below point up to it.
const Where kTop{};

FWRules readRules(const json& j) {
  const Object o(j, kTop);
  FWRules r;
  r.version = o.integer("version");
  r.mode = o.enumeration<FWRules::Mode>("mode");
  // Read by hand because the member names are app names, while `each` handles arrays only.
  const json& apps = o.required("apps");
  const Where appsWhere = kTop.member("apps");
  if (!apps.is_object()) fail(appsWhere, "expected an object, found " + typeName(apps));
  for (const auto& [app, rule] : apps.items()) {
    // Borrows the loop's key and the local above, which is enough because readAppRule is done with
    // it before the next pass.
    const Where ruleWhere{&appsWhere, nullptr, 0, &app};
    r.apps.emplace(app, readAppRule(rule, ruleWhere));
  }
  r.useProtectMode = o.flag("useProtectMode");
  r.updatedAt = o.optionalDate("updatedAt");
  return r;
}

FWFlows readFlows(const json& j) {
  const Object o(j, kTop);
  FWFlows f;
  o.each("flows", [&](const json& e, const Where& where) { f.flows.push_back(readFlow(e, where)); });
  f.since = o.date("since");
  return f;
}

FWAsks readAsks(const json& j) {
  const Object o(j, kTop);
  FWAsks a;
  o.each("pending", [&](const json& e, const Where& where) { a.pending.push_back(readAsk(e, where)); });
  o.each("answers", [&](const json& e, const Where& where) { a.answers.push_back(readAnswer(e, where)); });
  return a;
}

FWProtectState readProtectState(const json& j) {
  const Object o(j, kTop);
  FWProtectState s;
  s.protectOnly = o.flag("protectOnly");
  s.tunnelUp = o.flag("tunnelUp");
  o.each("lists", [&](const json& e, const Where& where) { s.lists.push_back(readList(e, where)); });
  s.pending = o.integer("pending");
  s.scored = o.integer("scored");
  s.lastScoreAt = o.optionalDate("lastScoreAt");
  s.lastError = o.optionalText("lastError");
  s.updatedAt = o.date("updatedAt");
  s.container = o.optionalText("container");
  s.rulesUpdatedAt = o.optionalDate("rulesUpdatedAt");
  s.rulesError = o.optionalText("rulesError");
  return s;
}

FWFirstParty readFirstParty(const json& j) {
  const Object o(j, kTop);
  return FWFirstParty{.entries = o.texts("entries"), .updatedAt = o.date("updatedAt")};
}

template <typename T, typename Read>
Decoded<T> decodeWith(std::string_view text, Read read) {
  json doc;
  try {
    // Empty text is a parse error too, so an empty file is reported as unreadable and does not
    // pass for an empty record.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracketed id.
    std::string what = e.what();
    if (const auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return {std::nullopt, "not JSON: " + what};
  }
  try {
    // Only Unreadable is caught here. Readers must therefore check a value's type before calling
    // get on it, since the library's own type error would escape to the caller of decode.
    return {read(doc), {}};
  } catch (const Unreadable& e) {
    return {std::nullopt, e.message};
  }
}

// ------------------------------------------------------------------------------------------------

// Ends an encode; the record has no JSON form.
struct Unwritable {};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The allowed range of the second byte; later bytes may be anything from 0x80 to 0xbf.
    // Narrowing it rules out the bad forms: 0xe0 0x80 would start an overlong form, 0xed 0xa0 a
    // surrogate, and 0xf4 0x90 a value above U+10FFFF. Lead bytes 0xc0, 0xc1 and 0xf5 upward match
    // no case.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) len = 3, lo = 0xa0;
    else if (c == 0xed) len = 3, hi = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) len = 3;
    else if (c == 0xf0) len = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) len = 4, hi = 0x8f;
    else return false;
    // A length of at least 2 is certain by now, so this also covers the read of the second byte
    // below.
    if (i + len > s.size()) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Writes one compact JSON document straight into a string, members in the order given.
class Writer {
 public:
  // Moves the text out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

  Writer& begin(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  Writer& end(char bracket) {
    out_ += bracket;
    // The closed container counts as an item of its parent, so whatever follows it there gets a
    // comma.
    first_ = false;
    return *this;
  }
  Writer& key(std::string_view name) {
    separate();
    quoted(name);
    out_ += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  Writer& text(std::string_view s) {
    separate();
    quoted(s);
    return *this;
  }
  Writer& integer(std::int64_t v) {
    separate();
    // Enough for any 64-bit value, whose longest form is 20 characters with the sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  Writer& flag(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  // Dates in fixed notation where that is plain (1700000000.25), shortest either way, so the
  // value reads back exactly.
  Writer& date(double d) {
    // JSON has no form for NaN or infinity, so one such date makes the whole record unwritable.
    if (!std::isfinite(d)) throw Unwritable{};
    separate();
    char buf[400];
    const double mag = std::fabs(d);
    // Outside the range the shorter of the two notations is taken: 1e16 becomes "1e+16", not a one
    // with sixteen zeros. Zero is named apart because it lies below the lower limit.
    const auto r = mag == 0 || (mag >= 1e-5 && mag < 1e16) ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                                                           : std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, r.ptr);
    // A whole date still gets a fraction: 1700000000 is written as 1700000000.0. A text with an
    // exponent already reads as a fractional number and stays as it is.
    if (std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)).find_first_of(".e") == std::string_view::npos)
      out_ += ".0";
    return *this;
  }
  Writer& texts(const std::vector<std::string>& items) {
    begin('[');
    for (const auto& s : items) text(s);
    return end(']');
  }

 private:
  // Called before each key, value and opening bracket, but not before a closing one, so no comma
  // is left hanging at the end of a list.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void quoted(std::string_view s) {
    // A malformed text ends the encode; it is not repaired or cut, as the stored text would then
    // differ from the record.
    if (!isUTF8(s)) throw Unwritable{};
    sarn::json::appendString(out_, s);
  }

  std::string out_;
  // One flag serves all nesting levels. For {"a":[],"b":1} it is true after "{", after the key a
  // and after "[", so none of these is followed by a comma; "]" clears it, and the key b gets one.
  bool first_ = true;
};

void write(Writer& w, const FWAppRule& r) {
  w.begin('{');
  w.key("policy").text(rawValue(r.policy));
  w.key("route").text(rawValue(r.route));
  w.key("allowHosts").texts(r.allowHosts);
  w.key("denyHosts").texts(r.denyHosts);
  // An unset name is left out instead of written as null; the reader takes both as unset.
  if (r.name) w.key("name").text(*r.name);
  w.end('}');
}

template <typename Record>
void writeFlowFields(Writer& w, const Record& r) {
  // These keys must match the ones in readFlowFields. If one is renamed on this side only, the
  // files written can no longer be read back.
  w.key("at").date(r.at);
  w.key("app").text(r.app);
  w.key("pid").integer(r.pid);
  w.key("host").text(r.host);
  w.key("address").text(r.address);
  w.key("port").integer(r.port);
  w.key("udp").flag(r.udp);
}

void write(Writer& w, const FWFlow& f) {
  w.begin('{');
  writeFlowFields(w, f);
  w.key("verdict").text(rawValue(f.verdict));
  w.key("reason").text(f.reason);
  w.end('}');
}

void write(Writer& w, const FWAsk& a) {
  w.begin('{');
  w.key("id").text(a.id);
  writeFlowFields(w, a);
  w.end('}');
}

void write(Writer& w, const FWAnswer& a) {
  w.begin('{');
  w.key("id").text(a.id);
  w.key("verdict").text(rawValue(a.verdict));
  w.key("scope").text(rawValue(a.scope));
  w.end('}');
}

void write(Writer& w, const FWProtectState::List& l) {
  w.begin('{');
  w.key("id").text(l.id);
  w.key("name").text(l.name);
  w.key("entries").integer(l.entries);
  w.end('}');
}

template <typename T>
void array(Writer& w, const std::vector<T>& items) {
  // Expects the key to have been written just before. The overload of write is picked by element
  // type, so a new record type in a list needs its own.
  w.begin('[');
  for (const auto& item : items) write(w, item);
  w.end(']');
}

template <typename Build>
std::optional<std::string> encodeWith(Build build) {
  Writer w;
  try {
    // The outer braces are added here, so `build` writes members only. If it throws halfway, the
    // partial text is dropped with the Writer.
    w.begin('{');
    build(w);
    w.end('}');
  } catch (const Unwritable&) {
    return std::nullopt;
  }
  return w.take();
}

}  // namespace

namespace {

// Whether `record` can be written at all, tried as the value of `key` in a document of its own.
template <typename Record>
bool encodableAs(std::string_view key, const Record& record) {
  // Does a full encode and throws the text away. The key only serves to make the record a member
  // value, since encodeWith wraps everything in an object.
  return encodeWith([&](Writer& w) {
    w.key(key);
    write(w, record);
  }).has_value();
}

}  // namespace

// One unwritable flow makes encode fail for the whole list that holds it, so a flow can be tested
// alone before it is added.
bool encodable(const FWFlow& flow) { return encodableAs("flow", flow); }
bool encodable(const FWAsk& ask) { return encodableAs("ask", ask); }

template <>
Decoded<FWRules> decode<FWRules>(std::string_view json) {
  return decodeWith<FWRules>(json, readRules);
}
template <>
Decoded<FWFlows> decode<FWFlows>(std::string_view json) {
  return decodeWith<FWFlows>(json, readFlows);
}
template <>
Decoded<FWAsks> decode<FWAsks>(std::string_view json) {
  return decodeWith<FWAsks>(json, readAsks);
}
template <>
Decoded<FWProtectState> decode<FWProtectState>(std::string_view json) {
  return decodeWith<FWProtectState>(json, readProtectState);
}
template <>
Decoded<FWFirstParty> decode<FWFirstParty>(std::string_view json) {
  return decodeWith<FWFirstParty>(json, readFirstParty);
}

std::optional<std::string> encode(const FWRules& r) {
  return encodeWith([&](Writer& w) {
    w.key("version").integer(r.version);
    w.key("mode").text(rawValue(r.mode));
    w.key("apps").begin('{');
    for (const auto& [app, rule] : r.apps) {
      // App names pass the same UTF-8 check as values, so one bad name stops the whole rule set
      // from being written.
      w.key(app);
      write(w, rule);
    }
    w.end('}');
    w.key("useProtectMode").flag(r.useProtectMode);
    if (r.updatedAt) w.key("updatedAt").date(*r.updatedAt);
  });
}

std::optional<std::string> encode(const FWFlows& f) {
  return encodeWith([&](Writer& w) {
    // The key leaves the comma flag set, so the array must follow directly, with nothing written
    // in between.
    w.key("flows");
    array(w, f.flows);
    w.key("since").date(f.since);
  });
}

std::optional<std::string> encode(const FWAsks& a) {
  return encodeWith([&](Writer& w) {
    w.key("pending");
    array(w, a.pending);
    w.key("answers");
    array(w, a.answers);
  });
}

std::optional<std::string> encode(const FWProtectState& s) {
  return encodeWith([&](Writer& w) {
    w.key("protectOnly").flag(s.protectOnly);
    w.key("tunnelUp").flag(s.tunnelUp);
    w.key("lists");
    array(w, s.lists);
    w.key("pending").integer(s.pending);
    w.key("scored").integer(s.scored);
    // Unset optional members are left out, here and below, and read back as unset.
    if (s.lastScoreAt) w.key("lastScoreAt").date(*s.lastScoreAt);
    if (s.lastError) w.key("lastError").text(*s.lastError);
    w.key("updatedAt").date(s.updatedAt);
    if (s.container) w.key("container").text(*s.container);
    if (s.rulesUpdatedAt) w.key("rulesUpdatedAt").date(*s.rulesUpdatedAt);
    if (s.rulesError) w.key("rulesError").text(*s.rulesError);
  });
}

std::optional<std::string> encode(const FWFirstParty& f) {
  return encodeWith([&](Writer& w) {
    w.key("entries").texts(f.entries);
    w.key("updatedAt").date(f.updatedAt);
  });
}

}  // namespace sarn::firewall
