/*
 * Keeps scoring replies in a bounded JSON cache in the shared directory and turns that cache back
 * into a ScoreTable keyed by host. A merge parses the current file inside the directory's update
 * callback, folds the reply's items into its "entries" object, trims the result and hands back the
 * text to write. Reading runs the other way, from bytes through the same parser to the table. Text
 * that is malformed, nested too deep or not an object counts as an empty file, so both paths carry
 * on from nothing.
 */
#include <FilterExtension/protect_score_file.hpp>

#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace sarn::filter {
namespace {

using json = nlohmann::json;
using Cache = kit::GuardianScoreCache;

// Whether the text nests arrays and objects no deeper than `limit` (strings are skipped).
bool depthWithin(std::string_view text, std::size_t limit) {
  // Works on the raw bytes ahead of any parsing. With a limit of 2, "[[1]]" reaches depth 2 and
  // passes, while "[[[" fails at its third bracket. Bracket kinds are not matched up here; that is
  // left to the parser.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash also skips the byte after it, so an escaped quote does not end the string and
      // brackets behind it still count as text.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // An unmatched closing bracket leaves the count at zero, because an unsigned count would
        // wrap around to a huge value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

// Changes the bytes A to Z alone, whatever the locale, so UTF-8 sequences survive. mergeInto keys
// its entries by this form: "API.Example" and "api.example" share one entry.
std::string lowerASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string upperASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// An object whose values are all objects, or null.
const json* objectOfObjects(const json& parent, const char* key) {
  const auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return nullptr;
  // One value that is not an object rules out the whole container. The pointer returned below aims
  // into the parent and holds as long as the parent is not changed.
  for (const auto& [name, value] : it->items())
    if (!value.is_object()) return nullptr;
  return &*it;
}

// A number's integer value, held at the 64-bit limits (a reply may carry 1e30 or 2^64 - 1).
std::int64_t integerValue(const json& v) {
  // is_number_integer is true for unsigned values as well, so they are sent on to the next branch,
  // where values above the signed maximum are held.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                    : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(v.get<double>());
  // The bounds are tested before the cast because converting a double outside the range is
  // undefined. 2^63 has an exact double and is the first value too large; the negated test also
  // catches NaN, which ends at the maximum.
  if (!(d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  if (!(d >= -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

void copyText(json& entry, const json& item, const char* from, const char* to) {
  const auto it = item.find(from);
  if (it != item.end() && it->is_string()) entry[to] = *it;
}

// A score that is missing or not a number becomes 0, a verdict that is missing or not a string
// becomes "clear". The expiry is absolute: now 1000 and a ttl of 600 store 1600.
json entryFor(const json& item, const std::string& host, const std::optional<std::string>& feedDate, double ttl, double now) {
  json entry = json::object();
  entry["host"] = host;
  const auto score = item.find("score");
  entry["score"] = score != item.end() && score->is_number() ? integerValue(*score) : std::int64_t{0};
  const auto verdict = item.find("verdict");
  entry["verdict"] = verdict != item.end() && verdict->is_string() ? verdict->get<std::string>() : std::string("clear");
  entry["expires"] = now + ttl;
  entry["used"] = now;
  for (const char* key : {"label", "service", "cc", "org", "provider", "class"}) copyText(entry, item, key, key);
  copyText(entry, item, "seen_by", "seenBy");
  if (feedDate) entry["feedDate"] = *feedDate;
  if (const auto ctx = item.find("ctx"); ctx != item.end() && ctx->is_object()) {
    json kept = json::object();
    // Only these keys pass from the reply's ctx into the file, with values of whatever type; when
    // none is present, the entry gets no ctx at all.
    for (const char* key : {"asn", "org", "cc", "rdns", "reason_key", "reason", "category"})
      if (const auto v = ctx->find(key); v != ctx->end()) kept[key] = *v;
    if (!kept.empty()) entry["ctx"] = std::move(kept);
  }
  return entry;
}

// An entry without a numeric "used" counts as 0, so it is among the first to go when bound trims.
double usedOf(const json& entry) {
  const auto it = entry.find("used");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0;
}

// Keeps the `capacity` entries stored most recently.
void bound(json& entries) {
  if (entries.size() <= ProtectScoreFile::capacity) return;
  // The vector points at the keys inside entries instead of copying each one, so entries must stay
  // unchanged until the names to drop are copied out.
  std::vector<std::pair<double, const std::string*>> byUse;
  byUse.reserve(entries.size());
  for (const auto& [host, entry] : entries.items()) byUse.emplace_back(usedOf(entry), &host);
  const auto cut = byUse.begin() + static_cast<std::ptrdiff_t>(ProtectScoreFile::capacity);
  // Splits around the cut without a full sort. With a capacity of 3 and uses 9, 5, 7, 1, the front
  // holds 9, 7 and 5 in some order and 1 is dropped. Which of several equal uses stays is not
  // defined.
  std::nth_element(byUse.begin(), cut, byUse.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> dropped;
  dropped.reserve(static_cast<std::size_t>(byUse.end() - cut));
  for (auto it = cut; it != byUse.end(); ++it) dropped.push_back(*it->second);
  for (const auto& host : dropped) entries.erase(host);
}

}  // namespace

std::optional<json> ProtectScoreFile::parseObject(std::string_view bytes) {
  if (!depthWithin(bytes, maxDepth)) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, tested on the
  // next line.
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

json ProtectScoreFile::read(const platform::SharedFiles* dir) {
  if (!dir) return json::object();
  const auto read = dir->read(Cache::fileName, Cache::maxFileBytes);
  if (read.status != platform::FileRead::Status::ok) return json::object();
  return parseObject(read.bytes).value_or(json::object());
}

ScoreTable ProtectScoreFile::table(const json& file) {
  ScoreTable table;
  if (!file.is_object()) return table;
  const json* entries = objectOfObjects(file, "entries");
  if (!entries) return table;
  for (const auto& [host, entry] : entries->items()) {
    const auto verdict = entry.find("verdict");
    // An entry without a text verdict is left out of the table. Expired entries stay in; the
    // caller compares their expiry with its own clock.
    if (verdict == entry.end() || !verdict->is_string()) continue;
    ProtectScore score;
    score.verdict = verdict->get<std::string>();
    if (const auto cc = entry.find("cc"); cc != entry.end() && cc->is_string()) score.cc = upperASCII(cc->get<std::string>());
    if (const auto expires = entry.find("expires"); expires != entry.end() && expires->is_number())
      score.expires = expires->get<double>();
    table.insert_or_assign(host, std::move(score));
  }
  return table;
}

// Changes the file in place and returns how many items were stored, counted before the trim, so
// two items for one host count twice. A reply that is no object still refreshes checkedAt, and
// other top-level keys are kept.
std::int64_t ProtectScoreFile::mergeInto(json& file, const json& reply, const ProtectFirstParty& firstParty, double now) {
  if (!file.is_object()) file = json::object();
  json entries = json::object();
  // Moved out to be edited and put back after the trim; an "entries" of the wrong shape is
  // replaced by an empty one.
  if (objectOfObjects(file, "entries")) entries = std::move(file["entries"]);

  const bool object = reply.is_object();
  double ttl = defaultTTL;
  if (const auto it = object ? reply.find("ttl_secs") : reply.end(); object && it != reply.end() && it->is_number()) {
    const double v = it->get<double>();
    // Zero, negative and tiny values rise to minTTL, and large ones are held at maxTTL.
    ttl = v <= minTTL ? minTTL : std::min(v, maxTTL);
  }
  std::optional<std::string> feedDate;
  if (const auto it = object ? reply.find("feed_date") : reply.end(); object && it != reply.end() && it->is_string())
    feedDate = it->get<std::string>();

  std::int64_t stored = 0;
  const json* items = nullptr;
  if (object)
    if (const auto it = reply.find("scores"); it != reply.end() && it->is_array() &&
                                              std::all_of(it->begin(), it->end(), [](const json& i) { return i.is_object(); }))
      items = &*it;
  // The array is taken whole or not at all: a single item that is not an object leaves items null,
  // and no score is stored.
  if (items) {
    for (const auto& item : *items) {
      const auto h = item.find("host");
      if (h == item.end() || !h->is_string()) continue;
      std::string host = lowerASCII(h->get<std::string>());
      // Tested on the lower-cased name, so a reply cannot put a first-party host into the cache by
      // spelling it differently.
      if (firstParty.contains(host)) continue;
      json entry = entryFor(item, host, feedDate, ttl, now);
      entries[host] = std::move(entry);
      ++stored;
    }
  }
  bound(entries);
  file["entries"] = std::move(entries);
  file["checkedAt"] = now;
  if (feedDate) file["feedDate"] = *feedDate;
  return stored;
}

std::int64_t ProtectScoreFile::merge(const json& reply, const platform::SharedFiles* dir, const ProtectFirstParty& firstParty,
                                     double now) {
  if (!dir) return 0;
  // Stays empty if the callback did not run, which sets that case apart from a merge that ran and
  // stored 0.
  std::optional<std::int64_t> stored;
  (void)dir->update(Cache::fileName, Cache::maxFileBytes, [&](const platform::FileRead& current) -> std::optional<std::string> {
    json file = current.status == platform::FileRead::Status::ok ? parseObject(current.bytes).value_or(json::object())
                                                                    : json::object();
    stored = mergeInto(file, reply, firstParty, now);
    try {
      return file.dump();
    } catch (const json::exception&) {
      return std::nullopt;  // nothing written; the count still stands
    }
  });
  if (!stored) {
    // The lock was not had and nothing was written: the count is the reply's all the same.
    json scratch = json::object();
    stored = mergeInto(scratch, reply, firstParty, now);
  }
  return *stored;
}

}  // namespace sarn::filter
