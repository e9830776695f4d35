/*
 * Turns the records of blocked hosts and traffic flows into JSON and back, and hashes them. Two
 * kinds of reading sit side by side. The fromJSON methods are strict: they collect fields through
 * a Reader, test ok() last, and give nullopt for the whole record when a needed part is wrong. The
 * fromCore and fromCoreStats methods take another key spelling and keep defaults where a field is
 * unusable. Containers delegate to the converters of their elements, so a change to an event or
 * flow field also affects the snapshot or list around it.
 */
#include <SarnVPNKit/guardian/records.hpp>

#include <SarnVPNKit/shared_defaults.hpp>

#include <runtime/record_hash.hpp>
#include <SarnVPNKit/json_fields.hpp>
#include "json_writer.hpp"
#include "sarnsocket/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

namespace sarn::kit {

using json_fields::IntegerRule;
using json_fields::json;
using json_fields::member;
using json_fields::textList;
using json_fields::Reader;

namespace {

// Passed to each Reader below, so events, snapshots and flows accept integers by the same rule.
// The lenient core path has no Reader and calls the static conversions directly.
constexpr auto kRule = IntegerRule::integral;

// JSON member names are strings, so the port becomes decimal text: {443: 1200} is written as
// {"443": 1200}. portMap reads this form back.
json portMapJSON(const std::map<std::int64_t, std::int64_t>& map) {
  json out = json::object();
  for (const auto& [port, bytes] : map) out[std::to_string(port)] = bytes;
  return out;
}

// Never fails the flow: anything but an object of integers is an empty map, and member names that
// are not decimal integers are dropped. Of two names for one port ("80", "+80") the first in name
// order is kept.
std::map<std::int64_t, std::int64_t> portMap(const json* v) {
  std::map<std::int64_t, std::int64_t> out;
  if (!v || !v->is_object()) return out;
  // Values are checked in a pass of their own before anything is stored, so one bad value empties
  // the result instead of leaving half a map: {"80": 5, "443": "x"} gives {}. This holds even when
  // the bad value sits under a name that would have been dropped.
  for (const auto& [name, value] : v->items())
    if (!Reader::asIntegral(&value)) return {};
  // The dereference of asIntegral relies on the pass above having accepted each value. emplace
  // does not overwrite, which is what keeps the first of two equal ports; "+80" sorts before "80",
  // so its value stays.
  for (const auto& [name, value] : v->items())
    if (const auto port = conversions::parseInteger(name)) out.emplace(*port, *Reader::asIntegral(&value));
  return out;
}

// Clamps to the int64 range instead of wrapping, so a total built from huge counters cannot turn
// negative.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone picks
  // the bound: max + 1 gives max, min + (-1) gives min. A b of zero never gets here.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

using rt::hashing::hashFields;

}  // namespace

// ---- GuardianEvent ----

std::string GuardianEvent::id() const {
  // Gives text such as "example.com:443:12:true". Category, reason and bits are left out, so
  // events differing only in those share an id, and the id changes when secsAgo does.
  return host + ":" + std::to_string(port) + ":" + std::to_string(secsAgo) + ":" + (refused ? "true" : "false");
}

json GuardianEvent::toJSON() const {
  json j{{"host", host}, {"port", port}, {"category", category}, {"secs_ago", secsAgo}, {"bits", bits},
         {"refused", refused}};
  // An absent reason is left out rather than written as null.
  if (reason) j["reason"] = *reason;
  return j;
}

// Host is the one field without a fallback. An event that doesn't say whether it was refused
// counts as refused.
std::optional<GuardianEvent> GuardianEvent::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianEvent e;
  e.host = r.text("host");
  e.port = r.optionalInteger("port").value_or(0);
  e.category = r.optionalText("category").value_or("");
  e.secsAgo = r.optionalInteger("secs_ago").value_or(0);
  e.reason = r.optionalText("reason");
  e.bits = r.optionalInteger("bits").value_or(0);
  e.refused = r.optionalFlag("refused").value_or(true);
  if (!r.ok()) return std::nullopt;
  return e;
}

// Only a missing or non-text host loses the event. Other unusable fields fall back one by one,
// where fromJSON would judge the record as a whole through ok().
std::optional<GuardianEvent> GuardianEvent::fromCoreStats(const json& entry) {
  const json* host = member(entry, "host");
  if (!host || !host->is_string()) return std::nullopt;
  GuardianEvent e;
  e.host = host->get<std::string>();
  e.port = Reader::asIntegral(member(entry, "port")).value_or(0);
  e.secsAgo = Reader::asIntegral(member(entry, "secs_ago")).value_or(0);
  e.bits = Reader::asIntegral(member(entry, "bits")).value_or(0);
  if (const json* c = member(entry, "category"); c && c->is_string()) e.category = c->get<std::string>();
  // An empty reason is treated as no reason, so the optional is set only when there is text to
  // show.
  if (const json* r = member(entry, "reason"); r && r->is_string() && !r->get_ref<const std::string&>().empty())
    e.reason = r->get<std::string>();
  if (const json* f = member(entry, "refused"); f && f->is_boolean()) e.refused = f->get<bool>();
  return e;
}

// ---- GuardianSnapshot ----

GuardianSnapshot::GuardianSnapshot(bool enabled, bool armed, std::int64_t sessionTotal,
                                   std::map<std::string, std::int64_t> byCategory, std::vector<GuardianEvent> recent,
                                   std::vector<std::string> allow, std::vector<std::string> deny)
    : enabled(enabled), armed(armed), sessionTotal(sessionTotal), byCategory(std::move(byCategory)),
      recent(std::move(recent)), allow(std::move(allow)), deny(std::move(deny)) {}

const GuardianSnapshot& GuardianSnapshot::empty() {
  // Built once on first use and alive until the program ends, so callers may hold on to the
  // reference.
  static const GuardianSnapshot value;
  return value;
}

json GuardianSnapshot::toJSON() const {
  json events = json::array();
  for (const auto& e : recent) events.push_back(e.toJSON());
  json j{{"enabled", enabled},       {"armed", armed}, {"sessionTotal", sessionTotal},
         {"byCategory", byCategory}, {"recent", std::move(events)}, {"allow", allow},
         {"deny", deny}};
  // The four optional members appear only when set, so a reader can tell "unknown" from false.
  if (capsAcknowledged) j["capsAcknowledged"] = *capsAcknowledged;
  if (protectionEnabled) j["protectionEnabled"] = *protectionEnabled;
  if (protectionListVersion) j["protectionListVersion"] = *protectionListVersion;
  if (protectionFeedDate) j["protectionFeedDate"] = *protectionFeedDate;
  return j;
}

// Writes the same members as toJSON straight into a string, without building a tree. The two must
// be changed together, and the order here is kept by hand: a new member has to go at its sorted
// place, both in the snapshot and in each event.
std::optional<std::string> GuardianSnapshot::toJSONText() const {
  // Members in name order, as the tree keeps them.
  std::string out;
  // A size guess to save reallocations: 10 events and 5 rules reserve 256 + 1280 + 160 = 1696
  // bytes. Longer content still fits, as the string grows.
  out.reserve(256 + recent.size() * 128 + (allow.size() + deny.size()) * 32);
  JsonWriter w(out);
  const auto list = [&w](std::string_view name, const std::vector<std::string>& items) {
    w.key(name);
    w.openArray();
    for (const auto& item : items) w.text(item);
    w.closeArray();
  };
  // Returns before writing the key when there is no value, since a key without a value would break
  // the document.
  const auto flag = [&w](std::string_view name, const std::optional<bool>& value) {
    if (!value) return;
    w.key(name);
    w.boolean(*value);
  };
  try {
    w.open();
    list("allow", allow);
    w.key("armed");
    w.boolean(armed);
    w.key("byCategory");
    w.open();
    // The map already iterates in name order, so these members need no sorting.
    for (const auto& [name, count] : byCategory) {
      w.key(name);
      w.integer(count);
    }
    w.close();
    flag("capsAcknowledged", capsAcknowledged);
    list("deny", deny);
    w.key("enabled");
    w.boolean(enabled);
    flag("protectionEnabled", protectionEnabled);
    w.member("protectionFeedDate", protectionFeedDate);
    w.member("protectionListVersion", protectionListVersion);
    w.key("recent");
    w.openArray();
    for (const auto& e : recent) {
      w.open();
      w.key("bits");
      w.integer(e.bits);
      w.key("category");
      w.text(e.category);
      w.key("host");
      w.text(e.host);
      w.key("port");
      w.integer(e.port);
      w.member("reason", e.reason);
      w.key("refused");
      w.boolean(e.refused);
      w.key("secs_ago");
      w.integer(e.secsAgo);
      w.close();
    }
    w.closeArray();
    w.key("sessionTotal");
    w.integer(sessionTotal);
    w.close();
  } catch (const std::invalid_argument&) {
    // The partly written text is dropped, so a caller gets either a complete document or nothing.
    // Other exception types pass through.
    return std::nullopt;
  }
  return out;
}

// Reverses toJSON. One bad count, event or rule list rejects the whole snapshot, while fromCore
// skips bad entries and keeps the rest.
std::optional<GuardianSnapshot> GuardianSnapshot::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianSnapshot s;
  s.enabled = r.flag("enabled");
  s.armed = r.flag("armed");
  s.sessionTotal = r.integer("sessionTotal");
  const json& byCategory = r.member("byCategory");
  // The type check has to come before the loop: items() also walks arrays, using indexes as names,
  // so [3, 4] would otherwise be read as categories "0" and "1".
  if (!byCategory.is_object()) return std::nullopt;
  for (const auto& [name, count] : byCategory.items()) {
    const auto n = Reader::asIntegral(&count);
    if (!n) return std::nullopt;
    s.byCategory.emplace(name, *n);
  }
  const json& recent = r.member("recent");
  if (!recent.is_array()) return std::nullopt;
  for (const auto& item : recent) {
    auto e = GuardianEvent::fromJSON(item);
    if (!e) return std::nullopt;
    s.recent.push_back(std::move(*e));
  }
  auto allow = textList(r.member("allow"));
  auto deny = textList(r.member("deny"));
  if (!allow || !deny) return std::nullopt;
  s.allow = std::move(*allow);
  s.deny = std::move(*deny);
  s.capsAcknowledged = r.optionalFlag("capsAcknowledged");
  s.protectionEnabled = r.optionalFlag("protectionEnabled");
  s.protectionListVersion = r.optionalText("protectionListVersion");
  s.protectionFeedDate = r.optionalText("protectionFeedDate");
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<GuardianSnapshot> GuardianSnapshot::fromJSONText(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
  // that value goes to fromJSON like any other.
  return fromJSON(json::parse(text, nullptr, false));
}

// Merges two documents: the rules supply allow and deny, the stats supply the rest. It always
// returns a snapshot, and the four optional members stay unset because neither document is asked
// for them.
GuardianSnapshot GuardianSnapshot::fromCore(std::string_view blockStatsJSON, std::string_view userRulesJSON) {
  auto object = [](std::string_view text) {
    json doc = json::parse(text, nullptr, false);
    // A discarded parse result is not an object either, so broken text and valid text such as [1]
    // both become {}, and the lookups below simply find nothing.
    return doc.is_object() ? doc : json::object();
  };
  const json stats = object(blockStatsJSON);
  const json rules = object(userRulesJSON);
  GuardianSnapshot s;
  if (const json* recent = member(stats, "recent"); recent && recent->is_array())
    for (const auto& entry : *recent)
      if (auto e = GuardianEvent::fromCoreStats(entry)) s.recent.push_back(std::move(*e));
  if (const json* byCategory = member(stats, "by_category"); byCategory && byCategory->is_object())
    for (const auto& [name, count] : byCategory->items())
      if (const auto n = Reader::asTruncated(&count)) s.byCategory.emplace(name, *n);
  if (const json* v = member(stats, "enabled"); v && v->is_boolean()) s.enabled = v->get<bool>();
  if (const json* v = member(stats, "armed"); v && v->is_boolean()) s.armed = v->get<bool>();
  // The core's names differ from those of toJSON: blocked_total fills sessionTotal and by_category
  // fills byCategory, so core output cannot be fed to fromJSON.
  s.sessionTotal = Reader::asTruncated(member(stats, "blocked_total")).value_or(0);
  // Each list is taken whole or not at all, and an unusable allow list does not affect deny.
  if (const json* v = member(rules, "allow"))
    if (auto list = textList(*v)) s.allow = std::move(*list);
  if (const json* v = member(rules, "deny"))
    if (auto list = textList(*v)) s.deny = std::move(*list);
  return s;
}

// ---- GuardianFlow ----

std::int64_t GuardianFlow::totalBytes() const { return saturatingAdd(saturatingAdd(bytesUp, bytesDown), udpBytes); }

bool GuardianFlow::isAddress() const {
  if (host.find('\0') != std::string::npos) return false;
  // Sized for the larger IPv6 form, so it holds either result. Only the return code matters, where
  // 1 means the text was parsed.
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

json GuardianFlow::toJSON() const {
  json j{{"host", host},
         {"ports", ports},
         {"connections", connections},
         {"bytes_up", bytesUp},
         {"bytes_down", bytesDown},
         {"first_secs_ago", firstSecsAgo},
         {"last_secs_ago", lastSecsAgo},
         {"blocked", blocked},
         {"unusual", unusual},
         {"port_bytes", portMapJSON(portBytes)},
         {"udp_connections", udpConnections},
         {"udp_bytes", udpBytes},
         {"udp_port_bytes", portMapJSON(udpPortBytes)},
         {"open_now", openNow},
         {"long_lived", longLived}};
  if (cc) j["cc"] = *cc;
  return j;
}

// Bad port data is handled in two ways: "ports": [443, "x"] rejects the flow, while "port_bytes":
// {"443": "x"} just leaves that map empty.
std::optional<GuardianFlow> GuardianFlow::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianFlow f;
  f.host = r.text("host");
  if (const json* ports = r.optionalMember("ports")) {
    if (!ports->is_array()) return std::nullopt;
    f.ports.reserve(ports->size());
    for (const auto& p : *ports) {
      const auto port = Reader::asIntegral(&p);
      if (!port) return std::nullopt;
      f.ports.push_back(*port);
    }
  }
  f.connections = r.optionalInteger("connections").value_or(0);
  f.bytesUp = r.optionalInteger("bytes_up").value_or(0);
  f.bytesDown = r.optionalInteger("bytes_down").value_or(0);
  f.firstSecsAgo = r.optionalInteger("first_secs_ago").value_or(0);
  f.lastSecsAgo = r.optionalInteger("last_secs_ago").value_or(0);
  f.blocked = r.optionalInteger("blocked").value_or(0);
  f.unusual = r.optionalFlag("unusual").value_or(false);
  f.portBytes = portMap(r.optionalMember("port_bytes"));
  f.udpConnections = r.optionalInteger("udp_connections").value_or(0);
  f.udpBytes = r.optionalInteger("udp_bytes").value_or(0);
  f.udpPortBytes = portMap(r.optionalMember("udp_port_bytes"));
  f.openNow = r.optionalInteger("open_now").value_or(0);
  f.longLived = r.optionalFlag("long_lived").value_or(false);
  // Upper-casing on input makes "de" and "DE" give equal flows with equal hashes. A cc assigned
  // directly to the field is not normalised.
  if (auto cc = r.optionalText("cc")) f.cc = ss::text::ascii_upper_copy(*cc);
  if (!r.ok()) return std::nullopt;
  return f;
}

// ---- GuardianFlows ----

const GuardianFlows& GuardianFlows::empty() {
  static const GuardianFlows value;
  return value;
}

json GuardianFlows::toJSON() const {
  json list = json::array();
  for (const auto& f : flows) list.push_back(f.toJSON());
  return json{{"since_secs", sinceSecs}, {"flows", std::move(list)}};
}

// Both members are optional, but when flows is present it must be an array, and one unreadable
// flow rejects the whole list.
std::optional<GuardianFlows> GuardianFlows::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianFlows out;
  out.sinceSecs = r.optionalInteger("since_secs").value_or(0);
  if (const json* flows = r.optionalMember("flows")) {
    if (!flows->is_array()) return std::nullopt;
    out.flows.reserve(flows->size());
    for (const auto& item : *flows) {
      auto f = GuardianFlow::fromJSON(item);
      if (!f) return std::nullopt;
      out.flows.push_back(std::move(*f));
    }
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

std::optional<GuardianFlows> GuardianFlows::fromJSONText(std::string_view text) {
  return fromJSON(json::parse(text, nullptr, false));
}

}  // namespace sarn::kit

using namespace sarn::kit;

// Equal objects must have equal hashes, so a field belongs here only if equality compares it too.
// Unlike id(), this also takes in category, reason and bits.
std::size_t std::hash<GuardianEvent>::operator()(const GuardianEvent& e) const noexcept {
  return hashFields(e.host, e.port, e.category, e.secsAgo, e.reason, e.bits, e.refused);
}

// Takes in the full event and rule lists, so the cost grows with the snapshot's size.
std::size_t std::hash<GuardianSnapshot>::operator()(const GuardianSnapshot& s) const noexcept {
  return hashFields(s.enabled, s.armed, s.sessionTotal, s.byCategory, s.recent, s.allow, s.deny, s.capsAcknowledged,
                    s.protectionEnabled, s.protectionListVersion, s.protectionFeedDate);
}

// Covers each stored field that toJSON writes. totalBytes() needs no place here, since it is
// derived from three fields already hashed.
std::size_t std::hash<GuardianFlow>::operator()(const GuardianFlow& f) const noexcept {
  return hashFields(f.host, f.ports, f.connections, f.bytesUp, f.bytesDown, f.firstSecsAgo, f.lastSecsAgo, f.blocked,
                    f.unusual, f.portBytes, f.udpConnections, f.udpBytes, f.udpPortBytes, f.openNow, f.longLived,
                    f.cc);
}

std::size_t std::hash<GuardianFlows>::operator()(const GuardianFlows& f) const noexcept {
  return hashFields(f.sinceSecs, f.flows);
}
