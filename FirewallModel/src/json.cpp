#include <FirewallModel/json.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sarn::firewall {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Ends a decode; caught at the decode<T> boundary, never outside it.
struct Unreadable {
  std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& why) {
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
    default: return "an integer";
  }
}

std::int64_t asInt64(const json& v, const std::string& path) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(path, "does not fit in 64 bits");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A whole value written as 3.0 or 1e3 is still not an integer token.
  fail(path, "expected an integer, found " + typeName(v));
}

double asDate(const json& v, const std::string& path) {
  if (!v.is_number()) fail(path, "expected a number of seconds, found " + typeName(v));
  return v.get<double>();
}

std::string asText(const json& v, const std::string& path) {
  if (!v.is_string()) fail(path, "expected a text, found " + typeName(v));
  return v.get<std::string>();
}

template <typename Enum>
Enum asEnum(const json& v, const std::string& path) {
  const std::string text = asText(v, path);
  if (auto e = fromRawValue<Enum>(text)) return *e;
  fail(path, "\"" + text + "\" is not one of its values");
}

// One JSON object being read, with the path that names it in error texts.
class Object {
 public:
  Object(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail(path_, "expected an object, found " + typeName(j_));
  }

  std::string at(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const json& required(const char* key) const {
    const auto it = j_.find(key);
    if (it == j_.end()) fail(at(key), "missing");
    if (it->is_null()) fail(at(key), "null");
    return *it;
  }
  const json* optional(const char* key) const {
    const auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }

  std::string text(const char* key) const { return asText(required(key), at(key)); }
  bool flag(const char* key) const {
    const json& v = required(key);
    if (!v.is_boolean()) fail(at(key), "expected true or false, found " + typeName(v));
    return v.get<bool>();
  }
  std::int64_t integer(const char* key) const { return asInt64(required(key), at(key)); }
  std::int32_t integer32(const char* key) const {
    const std::int64_t v = integer(key);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      fail(at(key), "does not fit in 32 bits");
    return static_cast<std::int32_t>(v);
  }
  double date(const char* key) const { return asDate(required(key), at(key)); }
  template <typename Enum>
  Enum enumeration(const char* key) const {
    return asEnum<Enum>(required(key), at(key));
  }
  std::optional<std::string> optionalText(const char* key) const {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    return asText(*v, at(key));
  }
  std::optional<double> optionalDate(const char* key) const {
    const json* v = optional(key);
    if (!v) return std::nullopt;
    return asDate(*v, at(key));
  }
  // Each element of a required array through `read(element, path)`.
  template <typename Read>
  void each(const char* key, Read read) const {
    const json& v = required(key);
    if (!v.is_array()) fail(at(key), "expected an array, found " + typeName(v));
    const std::string base = at(key);
    for (std::size_t i = 0; i < v.size(); ++i) read(v[i], base + "[" + std::to_string(i) + "]");
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    each(key, [&](const json& e, const std::string& path) { out.push_back(asText(e, path)); });
    return out;
  }

 private:
  const json& j_;
  std::string path_;
};

FWAppRule readAppRule(const json& j, const std::string& path) {
  const Object o(j, path);
  return FWAppRule{
      .policy = o.enumeration<FWAppRule::Policy>("policy"),
      .route = o.enumeration<FWAppRule::Route>("route"),
      .allowHosts = o.texts("allowHosts"),
      .denyHosts = o.texts("denyHosts"),
      .name = o.optionalText("name"),
  };
}

FWFlow readFlow(const json& j, const std::string& path) {
  const Object o(j, path);
  return FWFlow{
      .at = o.date("at"),
      .app = o.text("app"),
      .pid = o.integer32("pid"),
      .host = o.text("host"),
      .address = o.text("address"),
      .port = o.integer("port"),
      .udp = o.flag("udp"),
      .verdict = o.enumeration<FWVerdict>("verdict"),
      .reason = o.text("reason"),
  };
}

FWAsk readAsk(const json& j, const std::string& path) {
  const Object o(j, path);
  return FWAsk{
      .id = o.text("id"),
      .at = o.date("at"),
      .app = o.text("app"),
      .pid = o.integer32("pid"),
      .host = o.text("host"),
      .address = o.text("address"),
      .port = o.integer("port"),
      .udp = o.flag("udp"),
  };
}

FWAnswer readAnswer(const json& j, const std::string& path) {
  const Object o(j, path);
  return FWAnswer{
      .id = o.text("id"),
      .verdict = o.enumeration<FWVerdict>("verdict"),
      .scope = o.enumeration<FWAnswer::Scope>("scope"),
  };
}

FWProtectState::List readList(const json& j, const std::string& path) {
  const Object o(j, path);
  return FWProtectState::List{.id = o.text("id"), .name = o.text("name"), .entries = o.integer("entries")};
}

FWRules readRules(const json& j) {
  const Object o(j, "");
  FWRules r;
  r.version = o.integer("version");
  r.mode = o.enumeration<FWRules::Mode>("mode");
  const json& apps = o.required("apps");
  if (!apps.is_object()) fail("apps", "expected an object, found " + typeName(apps));
  for (const auto& [app, rule] : apps.items()) r.apps.emplace(app, readAppRule(rule, "apps[" + json(app).dump() + "]"));
  r.useProtectMode = o.flag("useProtectMode");
  r.updatedAt = o.optionalDate("updatedAt");
  return r;
}

FWFlows readFlows(const json& j) {
  const Object o(j, "");
  FWFlows f;
  o.each("flows", [&](const json& e, const std::string& path) { f.flows.push_back(readFlow(e, path)); });
  f.since = o.date("since");
  return f;
}

FWAsks readAsks(const json& j) {
  const Object o(j, "");
  FWAsks a;
  o.each("pending", [&](const json& e, const std::string& path) { a.pending.push_back(readAsk(e, path)); });
  o.each("answers", [&](const json& e, const std::string& path) { a.answers.push_back(readAnswer(e, path)); });
  return a;
}

FWProtectState readProtectState(const json& j) {
  const Object o(j, "");
  FWProtectState s;
  s.protectOnly = o.flag("protectOnly");
  s.tunnelUp = o.flag("tunnelUp");
  o.each("lists", [&](const json& e, const std::string& path) { s.lists.push_back(readList(e, path)); });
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
  const Object o(j, "");
  return FWFirstParty{.entries = o.texts("entries"), .updatedAt = o.date("updatedAt")};
}

template <typename T, typename Read>
Decoded<T> decodeWith(std::string_view text, Read read) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracketed id.
    std::string what = e.what();
    if (const auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return {std::nullopt, "not JSON: " + what};
  }
  try {
    return {read(doc), {}};
  } catch (const Unreadable& e) {
    return {std::nullopt, e.message};
  }
}

// ------------------------------------------------------------------------------------------------

// Ends an encode; the record has no JSON form.
struct Unwritable {};

ordered date(double d) {
  if (!std::isfinite(d)) throw Unwritable{};
  return ordered(d);
}

ordered texts(const std::vector<std::string>& items) {
  ordered out = ordered::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

ordered write(const FWAppRule& r) {
  ordered o = ordered::object();
  o["policy"] = rawValue(r.policy);
  o["route"] = rawValue(r.route);
  o["allowHosts"] = texts(r.allowHosts);
  o["denyHosts"] = texts(r.denyHosts);
  if (r.name) o["name"] = *r.name;
  return o;
}

ordered write(const FWFlow& f) {
  ordered o = ordered::object();
  o["at"] = date(f.at);
  o["app"] = f.app;
  o["pid"] = f.pid;
  o["host"] = f.host;
  o["address"] = f.address;
  o["port"] = f.port;
  o["udp"] = f.udp;
  o["verdict"] = rawValue(f.verdict);
  o["reason"] = f.reason;
  return o;
}

ordered write(const FWAsk& a) {
  ordered o = ordered::object();
  o["id"] = a.id;
  o["at"] = date(a.at);
  o["app"] = a.app;
  o["pid"] = a.pid;
  o["host"] = a.host;
  o["address"] = a.address;
  o["port"] = a.port;
  o["udp"] = a.udp;
  return o;
}

ordered write(const FWAnswer& a) {
  ordered o = ordered::object();
  o["id"] = a.id;
  o["verdict"] = rawValue(a.verdict);
  o["scope"] = rawValue(a.scope);
  return o;
}

ordered write(const FWProtectState::List& l) {
  ordered o = ordered::object();
  o["id"] = l.id;
  o["name"] = l.name;
  o["entries"] = l.entries;
  return o;
}

template <typename T>
ordered array(const std::vector<T>& items) {
  ordered out = ordered::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

template <typename Build>
std::optional<std::string> encodeWith(Build build) {
  try {
    // Strict: a text that is not UTF-8 throws instead of being written.
    return build().dump(-1, ' ', false, ordered::error_handler_t::strict);
  } catch (const Unwritable&) {
    return std::nullopt;
  } catch (const ordered::exception&) {
    return std::nullopt;
  }
}

}  // namespace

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
  return encodeWith([&] {
    ordered o = ordered::object();
    o["version"] = r.version;
    o["mode"] = rawValue(r.mode);
    ordered apps = ordered::object();
    for (const auto& [app, rule] : r.apps) apps[app] = write(rule);
    o["apps"] = std::move(apps);
    o["useProtectMode"] = r.useProtectMode;
    if (r.updatedAt) o["updatedAt"] = date(*r.updatedAt);
    return o;
  });
}

std::optional<std::string> encode(const FWFlows& f) {
  return encodeWith([&] {
    ordered o = ordered::object();
    o["flows"] = array(f.flows);
    o["since"] = date(f.since);
    return o;
  });
}

std::optional<std::string> encode(const FWAsks& a) {
  return encodeWith([&] {
    ordered o = ordered::object();
    o["pending"] = array(a.pending);
    o["answers"] = array(a.answers);
    return o;
  });
}

std::optional<std::string> encode(const FWProtectState& s) {
  return encodeWith([&] {
    ordered o = ordered::object();
    o["protectOnly"] = s.protectOnly;
    o["tunnelUp"] = s.tunnelUp;
    o["lists"] = array(s.lists);
    o["pending"] = s.pending;
    o["scored"] = s.scored;
    if (s.lastScoreAt) o["lastScoreAt"] = date(*s.lastScoreAt);
    if (s.lastError) o["lastError"] = *s.lastError;
    o["updatedAt"] = date(s.updatedAt);
    if (s.container) o["container"] = *s.container;
    if (s.rulesUpdatedAt) o["rulesUpdatedAt"] = date(*s.rulesUpdatedAt);
    if (s.rulesError) o["rulesError"] = *s.rulesError;
    return o;
  });
}

std::optional<std::string> encode(const FWFirstParty& f) {
  return encodeWith([&] {
    ordered o = ordered::object();
    o["entries"] = texts(f.entries);
    o["updatedAt"] = date(f.updatedAt);
    return o;
  });
}

}  // namespace sarn::firewall
