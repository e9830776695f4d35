/*
 * Reads two kinds of reply, a list of scores and a scan report, from JSON; the report can also be
 * written back. Text is parsed without exceptions, a Reader takes the outer members, and each
 * element goes through scoreItem or scanItem. One refused element rejects the whole reply, so a
 * caller never sees part of a list. The two differ inside an element: a score item needs only its
 * host and drops other bad members, while a scan item fails on them, except for its context.
 */
#include <SarnVPNKit/guardian/score_reply.hpp>

#include <runtime/record_hash.hpp>
#include <SarnVPNKit/json_fields.hpp>

namespace sarn::kit {

using json_fields::IntegerRule;
using json_fields::json;
using json_fields::member;
using json_fields::Reader;

namespace {

constexpr auto kRule = IntegerRule::integral;

// A value of the wrong kind counts as absent. An empty text stays an empty text, unlike in a
// context, where it is dropped.
std::optional<std::string> forgivingText(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Absent or null: empty; otherwise a list of texts, or a failure of the whole reading.
std::vector<std::string> textList(Reader& r, const char* key) {
  const json* v = r.optionalMember(key);
  if (!v) return {};
  auto list = json_fields::textList(*v);
  // The failure is left in the caller's Reader, so the caller has to test ok() after this call and
  // before using the list.
  if (!list) r.fail();
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::optional<GuardianScoreResponse::Item> scoreItem(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const json* host = member(j, "host");
  if (!host || !host->is_string()) return std::nullopt;
  GuardianScoreResponse::Item item;
  item.host = host->get<std::string>();
  item.score = Reader::asIntegral(member(j, "score"));
  // None for a number or a missing key; GuardianScoreCache::merge then takes "clear".
  item.verdict = forgivingText(j, "verdict");
  item.label = forgivingText(j, "label");
  item.service = forgivingText(j, "service");
  item.cc = forgivingText(j, "cc");
  item.org = forgivingText(j, "org");
  item.cls = forgivingText(j, "class");
  item.provider = forgivingText(j, "provider");
  item.seenBy = forgivingText(j, "seen_by");
  item.ctx = GuardianContext::fromReplyItem(member(j, "ctx"));
  return item;
}

std::optional<GuardianScanReport::Item> scanItem(const json& j) {
  Reader r(j, kRule);
  GuardianScanReport::Item item;
  item.host = r.text("host");
  item.ips = textList(r, "ips");
  // A missing verdict gives "clear", but one that is no text fails the item.
  item.verdict = r.optionalText("verdict").value_or("clear");
  item.label = r.optionalText("label");
  item.service = r.optionalText("service");
  item.cc = r.optionalText("cc");
  item.asn = r.optionalInteger("asn");
  item.asname = r.optionalText("asname");
  item.insights = textList(r, "insights");
  if (!r.ok()) return std::nullopt;
  // Read outside the Reader and after its check, so a bad context is dropped and does not cost the
  // item.
  item.ctx = GuardianContext::fromReplyItem(member(j, "ctx"));
  return item;
}

std::optional<json> parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<GuardianScoreResponse> GuardianScoreResponse::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianScoreResponse out;
  out.feedDate = r.optionalText("feed_date");
  out.ttlSecs = r.optionalInteger("ttl_secs");
  const json& scores = r.member("scores");
  // A missing key also shows in ok(), so that is tested before the reference is looked into.
  if (!r.ok() || !scores.is_array()) return std::nullopt;
  out.scores.reserve(scores.size());
  for (const auto& element : scores) {
    auto item = scoreItem(element);
    if (!item) return std::nullopt;
    out.scores.push_back(std::move(*item));
  }
  return out;
}

std::optional<GuardianScoreResponse> GuardianScoreResponse::fromJSONText(std::string_view text) {
  const auto j = parse(text);
  return j ? fromJSON(*j) : std::nullopt;
}

json GuardianScanReport::toJSON() const {
  json list = json::array();
  for (const auto& item : items) {
    // These four are written even when empty; the optional ones below are left out when unset,
    // which scanItem reads back as unset.
    json i{{"host", item.host}, {"ips", item.ips}, {"verdict", item.verdict}, {"insights", item.insights}};
    if (item.label) i["label"] = *item.label;
    if (item.service) i["service"] = *item.service;
    if (item.cc) i["cc"] = *item.cc;
    if (item.asn) i["asn"] = *item.asn;
    if (item.asname) i["asname"] = *item.asname;
    if (item.ctx) i["ctx"] = item.ctx->toJSON();
    list.push_back(std::move(i));
  }
  json j{{"summary",
          {{"total", summary.total},
           {"flagged", summary.flagged},
           {"suspicious", summary.suspicious},
           {"known", summary.known},
           {"unknown", summary.unknown}}},
         {"items", std::move(list)}};
  if (feedDate) j["feed_date"] = *feedDate;
  return j;
}

std::optional<GuardianScanReport> GuardianScanReport::fromJSON(const json& j) {
  Reader r(j, kRule);
  GuardianScanReport out;
  out.feedDate = r.optionalText("feed_date");
  const json& summary = r.member("summary");
  const json& items = r.member("items");
  if (!r.ok() || !summary.is_object() || !items.is_array()) return std::nullopt;
  // A second Reader, because the first one reads the outer object. A missing count becomes 0,
  // while a count of the wrong kind fails the report. The counts are not compared with the items.
  Reader s(summary, kRule);
  out.summary.total = s.optionalInteger("total").value_or(0);
  out.summary.flagged = s.optionalInteger("flagged").value_or(0);
  out.summary.suspicious = s.optionalInteger("suspicious").value_or(0);
  out.summary.known = s.optionalInteger("known").value_or(0);
  out.summary.unknown = s.optionalInteger("unknown").value_or(0);
  if (!s.ok()) return std::nullopt;
  out.items.reserve(items.size());
  for (const auto& element : items) {
    auto item = scanItem(element);
    if (!item) return std::nullopt;
    out.items.push_back(std::move(*item));
  }
  return out;
}

std::optional<GuardianScanReport> GuardianScanReport::fromJSONText(std::string_view text) {
  const auto j = parse(text);
  return j ? fromJSON(*j) : std::nullopt;
}

}  // namespace sarn::kit

using sarn::rt::hashing::hashFields;

std::size_t std::hash<sarn::kit::GuardianScanReport::Summary>::operator()(
    const sarn::kit::GuardianScanReport::Summary& s) const noexcept {
  return hashFields(s.total, s.flagged, s.suspicious, s.known, s.unknown);
}

std::size_t std::hash<sarn::kit::GuardianScanReport::Item>::operator()(
    const sarn::kit::GuardianScanReport::Item& i) const noexcept {
  return hashFields(i.host, i.ips, i.verdict, i.label, i.service, i.cc, i.asn, i.asname, i.insights, i.ctx);
}

// Equal reports must hash alike, so a field that equality does not compare must stay out, here and
// in the two hashes above.
std::size_t std::hash<sarn::kit::GuardianScanReport>::operator()(const sarn::kit::GuardianScanReport& r) const noexcept {
  return hashFields(r.feedDate, r.summary, r.items);
}
