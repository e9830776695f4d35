/*
 * Keeps a table of scores by host and stores it as one JSON file in the group container. A score
 * reply goes in through merge, which sets the expiry and evicts the least recently used;
 * autoRulesJSON turns live entries into rules. To change the stored file, update reads it, lets a
 * callback change the table and writes the result through SharedFiles, while save replaces it
 * without looking. The reader class keeps the last bytes next to the table parsed from them and
 * parses again only when the bytes differ. Text that cannot be read counts as an empty table.
 */
#include <SarnVPNKit/guardian/score_cache.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include "guardian/host_text.hpp"
#include <SarnVPNKit/json_fields.hpp>
#include "json_writer.hpp"
#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sarn::kit {

using json_fields::json;
using json_fields::Reader;

namespace {

// None without a container or when it cannot be opened; loading then gives an empty table and a
// write returns false.
std::optional<platform::SharedFiles> sharedFiles() {
  const auto dir = BrandRuntime::shared()->groupContainerURL();
  if (!dir) return std::nullopt;
  auto files = platform::SharedFiles::open(*dir);
  if (!files) return std::nullopt;
  return std::move(*files.value);
}

// Whole seconds left until `expires`, held at the 64-bit limit for an absurdly distant one.
std::int64_t wholeSecondsLeft(platform::Date expires, platform::Date now) {
  const double left = std::trunc(expires.since(now));
  // The bound is 2^63, the first double past the 64-bit range. Written as a negated test, so that
  // a value that is not a number takes the limit as well.
  if (!(left < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(left);
}

// The file's text written straight out: building a JSON tree of 5,000 scores first costs several
// times the dump itself. The output is what GuardianScore::toJSON gives, compact.
class FileWriter : public JsonWriter {
 public:
  using JsonWriter::JsonWriter;

  // Seconds since 1970: whole values as integers, others in their shortest exact form.
  void time(platform::Date d) {
    const double v = d.unixSeconds();
    if (!std::isfinite(v)) {
      token("null");
    } else if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
      // Below 2^53 a double holds each whole number exactly, so 1700000000 comes out without a
      // fraction or an exponent.
      integer(static_cast<std::int64_t>(v));
    } else {
      char buf[32];
      token(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    }
  }
  void context(const GuardianContext& c) {
    open();
    if (c.asn) {
      key("asn");
      integer(*c.asn);
    }
    member("org", c.org);
    member("cc", c.cc);
    member("rdns", c.rdns);
    member("reason_key", c.reasonKey);
    member("reason", c.reason);
    member("category", c.category);
    close();
  }
  // The keys must stay those GuardianScore::fromJSON reads: one score it refuses makes
  // fromJSONText drop the whole file.
  void score(const GuardianScore& s) {
    open();
    key("host");
    text(s.host);
    key("score");
    integer(s.score);
    key("verdict");
    text(s.verdict);
    key("expires");
    time(s.expires);
    key("used");
    time(s.used);
    member("label", s.label);
    member("service", s.service);
    member("cc", s.cc);
    member("feedDate", s.feedDate);
    member("org", s.org);
    member("class", s.cls);
    member("provider", s.provider);
    member("seenBy", s.seenBy);
    if (s.ctx) {
      key("ctx");
      context(*s.ctx);
    }
    close();
  }
};

}  // namespace

GuardianScoreCache GuardianScoreCache::load() {
  const auto dir = sharedFiles();
  return dir ? load(*dir) : GuardianScoreCache{};
}

GuardianScoreCache GuardianScoreCache::load(const platform::SharedFiles& dir) {
  const auto read = dir.read(fileName, maxFileBytes);
  if (read.status != platform::FileRead::Status::ok) return {};
  return fromJSONText(read.bytes).value_or(GuardianScoreCache{});
}

const GuardianScoreCache& GuardianScoreCacheReader::load() {
  const auto dir = sharedFiles();
  if (dir) return load(*dir);
  // Bytes and table are cleared together, since the next load takes the one to describe the other.
  bytes_.clear();
  cache_ = {};
  return cache_;
}

const GuardianScoreCache& GuardianScoreCacheReader::load(const platform::SharedFiles& dir) {
  auto read = dir.read(GuardianScoreCache::fileName, GuardianScoreCache::maxFileBytes);
  if (read.status != platform::FileRead::Status::ok) read.bytes.clear();
  // Bytes that fail to parse are remembered too, so a broken file is parsed once and not at each
  // load.
  if (read.bytes.empty() || read.bytes != bytes_) {
    if (read.bytes.empty()) {
      cache_ = {};
    } else {
      cache_ = GuardianScoreCache::fromJSONText(read.bytes).value_or(GuardianScoreCache{});
      ++parses_;
    }
    bytes_ = std::move(read.bytes);
  }
  return cache_;
}

bool GuardianScoreCacheReader::update(const std::function<bool(GuardianScoreCache&)>& change) {
  const auto dir = sharedFiles();
  return dir && update(*dir, change);
}

// The reader's bytes and table change only after a successful write, so they stay a matching pair
// when the callback declines or the write fails.
bool GuardianScoreCacheReader::update(const platform::SharedFiles& dir,
                                      const std::function<bool(GuardianScoreCache&)>& change) {
  std::optional<GuardianScoreCache> written;
  std::string text;
  const auto result = dir.update(GuardianScoreCache::fileName, GuardianScoreCache::maxFileBytes,
                                 [&](const platform::FileRead& current) -> std::optional<std::string> {
    GuardianScoreCache cache;
    if (current.status == platform::FileRead::Status::ok && !current.bytes.empty()) {
      if (current.bytes == bytes_) {
        cache = cache_;  // a copy: a change that is not written leaves the reader's table as the file has it
      } else {
        cache = GuardianScoreCache::fromJSONText(current.bytes).value_or(GuardianScoreCache{});
        ++parses_;
      }
    }
    if (!change(cache)) return std::nullopt;
    try {
      text = cache.toJSONText();
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
    // Moved only after the text has been made from it. The return below copies text, which is
    // still needed once the write has succeeded.
    written = std::move(cache);
    return text;
  });
  if (!result.value.value_or(false) || !written) return false;
  // Exactly what was written, so the next load finds equal bytes and does not parse.
  bytes_ = std::move(text);
  cache_ = std::move(*written);
  return true;
}

bool GuardianScoreCache::save() const {
  const auto dir = sharedFiles();
  return dir && save(*dir);
}

bool GuardianScoreCache::save(const platform::SharedFiles& dir) const {
  std::string text;
  try {
    text = toJSONText();
  } catch (const std::invalid_argument&) {
    return false;  // a text that is not UTF-8
  }
  return static_cast<bool>(dir.write(fileName, text));
}

void GuardianScoreCache::clear() {
  if (const auto dir = sharedFiles()) clear(*dir);
}

void GuardianScoreCache::clear(const platform::SharedFiles& dir) { (void)dir.remove(fileName); }

bool GuardianScoreCache::update(const std::function<bool(GuardianScoreCache&)>& change) {
  const auto dir = sharedFiles();
  return dir && update(*dir, change);
}

bool GuardianScoreCache::update(const platform::SharedFiles& dir, const std::function<bool(GuardianScoreCache&)>& change) {
  const auto written = dir.update(fileName, maxFileBytes, [&](const platform::FileRead& current) -> std::optional<std::string> {
    GuardianScoreCache cache;
    if (current.status == platform::FileRead::Status::ok)
      cache = fromJSONText(current.bytes).value_or(GuardianScoreCache{});
    if (!change(cache)) return std::nullopt;
    try {
      return cache.toJSONText();
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  });
  return written.value.value_or(false);
}

std::string GuardianScoreCache::toJSONText() const {
  std::string out;
  out.reserve(64 + entries.size() * 256);
  FileWriter w(out);
  w.open();
  w.member("feedDate", feedDate);
  if (checkedAt) {
    w.key("checkedAt");
    w.time(*checkedAt);
  }
  w.key("entries");
  w.open();
  for (const auto& [host, score] : entries) {
    w.key(host);
    w.score(score);
  }
  w.close();
  w.close();
  return out;
}

// All or nothing: one refused score, or a checkedAt that is no number, rejects the whole text.
std::optional<GuardianScoreCache> GuardianScoreCache::fromJSONText(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  Reader r(j);
  GuardianScoreCache cache;
  cache.feedDate = r.optionalText("feedDate");
  if (const json* checked = r.optionalMember("checkedAt")) {
    if (!checked->is_number()) return std::nullopt;
    cache.checkedAt = platform::Date::fromUnix(checked->get<double>());
  }
  const json& list = r.member("entries");
  if (!r.ok() || !list.is_object()) return std::nullopt;
  cache.entries.reserve(list.size());
  for (const auto& [key, value] : list.items()) {
    auto score = GuardianScore::fromJSON(value);
    if (!score) return std::nullopt;
    // The key is kept as the file has it, even where it differs from the score's host; evict moves
    // those when the table is over capacity.
    cache.entries.emplace(key, std::move(*score));
  }
  return cache;
}

// The host is looked up as given, while merge stores lower case, so pass it in lower case. The
// pointer is into the table and must not be kept across a change.
const GuardianScore* GuardianScoreCache::score(std::string_view host) const {
  const auto it = entries.find(host);
  return it == entries.end() ? nullptr : &it->second;
}

bool GuardianScoreCache::needsScore(std::string_view host, platform::Date now) const {
  const GuardianScore* s = score(host);
  // At the very moment of expiry a score is due again; autoRulesJSON leaves it out from the same
  // moment.
  return !s || s->expires <= now;
}

// Returns copies of the flagged scores from this reply, which stay valid even if evict drops the
// entries.
std::vector<GuardianScore> GuardianScoreCache::merge(const GuardianScoreResponse& reply, platform::Date now,
                                                     const FirstPartySet& firstParty) {
  // In seconds: a reply's value is raised to minTTL if lower, a missing one becomes defaultTTL,
  // and both are capped at maxTTL.
  double ttl = reply.ttlSecs ? std::max(static_cast<double>(*reply.ttlSecs), minTTL) : defaultTTL;
  ttl = std::min(ttl, maxTTL);
  std::vector<GuardianScore> flagged;
  for (const auto& item : reply.scores) {
    if (firstParty.matches(item.host)) continue;
    GuardianScore s;
    // Lower case makes two spellings of a host share one entry; the later item in the reply wins.
    s.host = hosttext::lower(item.host);
    s.score = item.score.value_or(0);
    s.verdict = item.verdict.value_or("clear");
    s.label = item.label;
    s.service = item.service;
    s.cc = item.cc;
    s.feedDate = reply.feedDate;
    s.expires = now.adding(ttl);
    s.used = now;
    s.org = item.org;
    s.cls = item.cls;
    s.provider = item.provider;
    s.seenBy = item.seenBy;
    s.ctx = item.ctx;
    if (s.isFlagged()) flagged.push_back(s);
    // The key is a copy made beforehand, because s is moved away in the same call.
    std::string key = s.host;
    entries.insert_or_assign(std::move(key), std::move(s));
  }
  if (reply.feedDate) feedDate = reply.feedDate;
  checkedAt = now;
  evict();
  return flagged;
}

void GuardianScoreCache::evict() {
  if (entries.size() <= capacity) return;
  // Only the oldest go: find the cut by `used` and erase below it, the rest stays in place.
  std::vector<std::pair<double, Entries::iterator>> byUse;
  byUse.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) byUse.emplace_back(it->second.used.sinceReference, it);
  const auto cut = byUse.begin() + static_cast<std::ptrdiff_t>(capacity);
  // Puts the most recently used entries, as many as capacity allows, before the cut, in no
  // particular order. With a capacity of 2 and uses at 10, 30 and 20, the one at 10 lies past it
  // and goes.
  std::nth_element(byUse.begin(), cut, byUse.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto it = cut; it != byUse.end(); ++it) entries.erase(it->second);
  // A key that is not its score's host (only in a file written elsewhere) moves to the host; of two
  // scores for one host the one moved last stays.
  std::vector<GuardianScore> moved;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->first == it->second.host) {
      ++it;
      continue;
    }
    moved.push_back(std::move(it->second));
    it = entries.erase(it);
  }
  for (auto& score : moved) {
    std::string key = score.host;
    entries.insert_or_assign(std::move(key), std::move(score));
  }
}

std::int64_t GuardianScoreCache::purge(const FirstPartySet& firstParty) {
  if (firstParty.isEmpty()) return 0;
  return static_cast<std::int64_t>(
      std::erase_if(entries, [&](const auto& entry) { return firstParty.matches(entry.first); }));
}

std::string GuardianScoreCache::autoRulesJSON(const std::map<std::string, std::string, std::less<>>& countries,
                                              platform::Date now, const FirstPartySet& firstParty) const {
  try {
    json rules = json::array();
    for (const auto& [key, s] : entries) {
      if (!(s.expires > now) || firstParty.matches(s.host)) continue;
      const std::optional<std::string>* label = nullptr;
      std::optional<std::string> countryLabel;
      // A blocked verdict comes before the country: such a host keeps its own label even when its
      // country is listed.
      if (s.verdict == "blocked") {
        label = &s.label;
      } else if (s.cc) {
        // The map's keys must be upper case: a score's "de" is looked up as "DE".
        const auto it = countries.find(ss::text::ascii_upper_copy(*s.cc));
        if (it == countries.end()) continue;
        countryLabel = it->second;
        label = &countryLabel;
      } else {
        continue;
      }
      // With 90.7 seconds left ttl_secs is 90; a missing label is sent as an empty text.
      rules.push_back({{"host", s.host}, {"label", label->value_or("")}, {"ttl_secs", wholeSecondsLeft(s.expires, now)}});
    }
    return json{{"rules", std::move(rules)}}.dump();
  } catch (const std::exception&) {
    // One text that is not UTF-8 makes dump throw and yields an empty list, not a partial one.
    return R"({"rules":[]})";
  }
}

}  // namespace sarn::kit
