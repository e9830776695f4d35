/*
 * Turns scores and their contexts into JSON and back, and hashes them. A context is read
 * leniently: a member of the wrong kind is left out, and only a value that is no object fails. A
 * score is read strictly through one Reader, which gathers failures until the end, so a single bad
 * member loses the score. The keys written by each toJSON are those its fromJSON reads, and the
 * score cache's own file writer uses them too, so a key must change in all of these places
 * together.
 */
#include <SarnVPNKit/guardian/score.hpp>

#include <runtime/record_hash.hpp>
#include <SarnVPNKit/json_fields.hpp>
#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <charconv>

namespace sarn::kit {

using json_fields::IntegerRule;
using json_fields::json;
using json_fields::member;
using json_fields::Reader;

namespace {

// A text member trimmed of white space and line ends; none when it is not a text or nothing is left.
std::optional<std::string> trimmedText(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto trimmed = sarn::utf8::trim_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A decimal integer with an optional leading sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the one sign taken off, so "+-5" is refused here; from_chars alone would
  // read the "-5" that is left.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parsed with its sign, so the most negative value is in range too.
  const std::string digits = (negative ? "-" : "") + std::string(s);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // "15x" stops before the end and a number past 64 bits sets ec; both give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// "AS15", "as15" and "15" give 15; every "AS" is removed after upper-casing, so "AS 15" keeps its blank.
std::optional<std::int64_t> asnFromText(std::string_view text) {
  const auto trimmed = sarn::utf8::trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string upper = ss::text::ascii_upper_copy(trimmed);
  std::string rest;
  rest.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size();) {
    // One pass over the text, without looking again at what is left: "ASAS15" gives "15", but
    // "AASS15" gives "AS15", which parseSigned refuses.
    if (upper.compare(i, 2, "AS") == 0) {
      i += 2;
    } else {
      rest += upper[i++];
    }
  }
  return parseSigned(rest);
}

json timeJSON(platform::Date d) { return json_fields::number(d.unixSeconds()).value_or(json()); }

}  // namespace

json GuardianContext::toJSON() const {
  json j = json::object();
  // An unset field is left out rather than written as null.
  if (asn) j["asn"] = *asn;
  if (org) j["org"] = *org;
  if (cc) j["cc"] = *cc;
  if (rdns) j["rdns"] = *rdns;
  if (reasonKey) j["reason_key"] = *reasonKey;
  if (reason) j["reason"] = *reason;
  if (category) j["category"] = *category;
  return j;
}

std::optional<GuardianContext> GuardianContext::fromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  GuardianContext c;
  if (const json* v = member(j, "asn")) {
    // An integral number or a text such as "AS15" will do; anything else leaves asn unset without
    // failing the context.
    if (const auto i = Reader::asIntegral(v)) c.asn = i;
    else if (v->is_string()) c.asn = asnFromText(v->get_ref<const std::string&>());
  }
  c.org = trimmedText(j, "org");
  // Upper case, so that "de" and "DE" give the same context.
  if (auto cc = trimmedText(j, "cc")) c.cc = ss::text::ascii_upper_copy(*cc);
  c.rdns = trimmedText(j, "rdns");
  c.reasonKey = trimmedText(j, "reason_key");
  c.reason = trimmedText(j, "reason");
  c.category = trimmedText(j, "category");
  return c;
}

std::optional<GuardianContext> GuardianContext::fromReplyItem(const json* v) {
  if (!v) return std::nullopt;
  auto c = fromJSON(*v);
  // An object with nothing usable in it, such as {}, counts as no context at all.
  if (!c || c->isEmpty()) return std::nullopt;
  return c;
}

json GuardianScore::toJSON() const {
  // Members placed straight into the object: the cache writes thousands of these at a time.
  json j(json::value_t::object);
  auto& o = j.get_ref<json::object_t&>();
  o.emplace("host", host);
  o.emplace("score", score);
  o.emplace("verdict", verdict);
  o.emplace("expires", timeJSON(expires));
  o.emplace("used", timeJSON(used));
  if (label) o.emplace("label", *label);
  if (service) o.emplace("service", *service);
  if (cc) o.emplace("cc", *cc);
  if (feedDate) o.emplace("feedDate", *feedDate);
  if (org) o.emplace("org", *org);
  if (cls) o.emplace("class", *cls);
  if (provider) o.emplace("provider", *provider);
  if (seenBy) o.emplace("seenBy", *seenBy);
  if (ctx) o.emplace("ctx", ctx->toJSON());
  return j;
}

std::optional<GuardianScore> GuardianScore::fromJSON(const json& j) {
  Reader r(j, IntegerRule::integral);
  GuardianScore s;
  s.host = r.text("host");
  s.score = r.integer("score");
  s.verdict = r.text("verdict");
  s.expires = platform::Date::fromUnix(r.number("expires"));
  s.used = platform::Date::fromUnix(r.number("used"));
  s.label = r.optionalText("label");
  s.service = r.optionalText("service");
  s.cc = r.optionalText("cc");
  s.feedDate = r.optionalText("feedDate");
  s.org = r.optionalText("org");
  s.cls = r.optionalText("class");
  s.provider = r.optionalText("provider");
  s.seenBy = r.optionalText("seenBy");
  if (const json* c = r.optionalMember("ctx")) {
    s.ctx = GuardianContext::fromJSON(*c);
    // A context that is no object fails the whole score, while a bad member inside one is only
    // dropped.
    if (!s.ctx) r.fail();
  }
  // Checked once after the last read, so a score with default values in place of bad members never
  // gets out.
  if (!r.ok()) return std::nullopt;
  return s;
}

}  // namespace sarn::kit

using sarn::rt::hashing::hashFields;

std::size_t std::hash<sarn::kit::GuardianContext>::operator()(const sarn::kit::GuardianContext& c) const noexcept {
  return hashFields(c.asn, c.org, c.cc, c.rdns, c.reasonKey, c.reason, c.category);
}

// Equal scores must hash alike, so only fields that equality compares belong here; the dates go in
// as their sinceReference numbers.
std::size_t std::hash<sarn::kit::GuardianScore>::operator()(const sarn::kit::GuardianScore& s) const noexcept {
  return hashFields(s.host, s.score, s.verdict, s.label, s.service, s.cc, s.feedDate, s.expires.sinceReference,
                    s.used.sinceReference, s.org, s.cls, s.provider, s.seenBy, s.ctx);
}
