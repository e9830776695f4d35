// The score cache: the scoring service's verdicts kept across passes and restarts in
// "guardian-scores.json" in the shared directory, read whole, changed in memory, written back whole.
// The tunnel daemon and the filter both merge into it; they do so through `update`, under the
// file's lock, so neither loses the other's scores. Readers take no lock: every write replaces the
// file atomically.
#pragma once

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>
#include <platform/date.hpp>
#include <platform/shared_file.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sarn::kit {

struct GuardianScoreCache {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Entries = std::unordered_map<std::string, GuardianScore, TextHash, std::equal_to<>>;

  static constexpr std::size_t capacity = 5000;
  static constexpr double maxTTL = 86400;
  static constexpr double defaultTTL = 3600;
  static constexpr double minTTL = 60;
  static constexpr std::string_view fileName = "guardian-scores.json";
  // A longer file loads as an empty cache.
  static constexpr std::size_t maxFileBytes = std::size_t{16} << 20;

  std::optional<std::string> feedDate;
  std::optional<platform::Date> checkedAt;
  Entries entries;  // by host name, lower case

  // The file in the process's shared directory; without one, an empty cache. Never fails: a missing,
  // unreadable, oversized or malformed file, or one bad entry, gives the empty cache.
  static GuardianScoreCache load();
  static GuardianScoreCache load(const platform::SharedFiles& dir);
  // Replaces the file atomically (mode 0660, the directory's group). False when it could not; the
  // old file then stays.
  bool save() const;
  bool save(const platform::SharedFiles& dir) const;
  // Deletes the file; a missing one counts as deleted.
  static void clear();
  static void clear(const platform::SharedFiles& dir);
  // Loads the file, lets `change` alter the cache and writes it back when `change` returns true,
  // all under an exclusive lock on "guardian-scores.json.lock". False when nothing was written
  // (no change, no shared directory, no lock, or the write failed). Exceptions from `change` pass
  // through with the file untouched.
  static bool update(const std::function<bool(GuardianScoreCache&)>& change);
  static bool update(const platform::SharedFiles& dir, const std::function<bool(GuardianScoreCache&)>& change);

  // The file's content: compact JSON, times in seconds since 1970.
  std::string toJSONText() const;
  // None when the text is not an object with an "entries" object of readable scores.
  static std::optional<GuardianScoreCache> fromJSONText(std::string_view text);

  // The entry stored under exactly this key (callers pass lower-case names), or null.
  const GuardianScore* score(std::string_view host) const;
  // No entry, or one whose expiry is at or before `now`.
  bool needsScore(std::string_view host, platform::Date now) const;
  // Stores the reply's items (first-party hosts skipped) under their lower-case hosts, sets
  // `checkedAt` and (when the reply has one) `feedDate`, then evicts. Returns the stored flagged
  // scores, one per flagged item, in reply order.
  std::vector<GuardianScore> merge(const GuardianScoreResponse& reply, platform::Date now, const FirstPartySet& firstParty);
  // Keeps the `capacity` most recently used scores.
  void evict();
  // Removes first-party entries; how many.
  std::int64_t purge(const FirstPartySet& firstParty);
  // {"rules":[{"host","label","ttl_secs"}...]} for the fresh entries outside the first-party set
  // that are "blocked", or whose country (upper-cased) is a key of `countries` (its value the label).
  std::string autoRulesJSON(const std::map<std::string, std::string, std::less<>>& countries, platform::Date now,
                            const FirstPartySet& firstParty) const;

  friend bool operator==(const GuardianScoreCache&, const GuardianScoreCache&) = default;
};

// The score cache as GuardianScoreCache::load gives it, parsed again only when the file's bytes
// differ from the last load: a pass that runs after every scoring reply mostly finds the file it
// parsed last time, and parsing 5,000 scores costs far more than reading and comparing the bytes.
// Keyed by the content itself, so a rewrite within one timestamp tick is never missed. One owner,
// one thread (no lock); the reference stays valid until the next load or update.
class GuardianScoreCacheReader {
 public:
  const GuardianScoreCache& load();
  const GuardianScoreCache& load(const platform::SharedFiles& dir);
  // GuardianScoreCache::update through this reader: when the file still holds the bytes this
  // reader last had, `change` starts from a copy of its table instead of a parse, and the table
  // written becomes the reader's own, so the next load finds its bytes and parses nothing. Another
  // process's write in between is a change of bytes like any other.
  bool update(const std::function<bool(GuardianScoreCache&)>& change);
  bool update(const platform::SharedFiles& dir, const std::function<bool(GuardianScoreCache&)>& change);

  // How often this reader parsed the file (for tests and benchmarks).
  std::uint64_t parses() const { return parses_; }

 private:
  std::string bytes_;  // the text `cache_` was parsed from or written as; empty: `cache_` is empty
  GuardianScoreCache cache_;
  std::uint64_t parses_ = 0;
};

}  // namespace sarn::kit
