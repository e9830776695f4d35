// Arbitrary bytes as the score cache file: nothing crashes, a file that reads writes a file that
// reads with the same entries, and every operation of a scoring pass runs on what was read.
#include <SarnVPNKit/guardian/score_cache.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  auto cache = GuardianScoreCache::fromJSONText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cache) return 0;
  const auto again = GuardianScoreCache::fromJSONText(cache->toJSONText());
  if (!again || again->entries.size() != cache->entries.size()) std::abort();
  for (const auto& [key, score] : cache->entries) {
    const GuardianScore* other = again->score(key);
    if (!other || other->host != score.host || other->verdict != score.verdict || other->ctx != score.ctx) std::abort();
  }
  static const FirstPartySet firstParty = [] {
    FirstPartySet fp;
    fp.add("first.example", true, FirstPartySet::Source::brand);
    fp.add("198.51.100.0/24", false, FirstPartySet::Source::api);
    return fp;
  }();
  const auto now = sarn::platform::Date::fromUnix(1767225600.0);
  for (const auto& [key, score] : cache->entries) (void)cache->needsScore(key, now);
  if (nlohmann::json::parse(cache->autoRulesJSON({{"DE", "Germany"}}, now, firstParty), nullptr, false).is_discarded())
    std::abort();
  cache->purge(firstParty);
  GuardianScoreResponse reply;
  reply.scores.push_back({.host = "New.Example", .verdict = "blocked"});
  const auto flagged = cache->merge(reply, now, firstParty);
  if (flagged.size() != 1 || cache->entries.size() > GuardianScoreCache::capacity || !cache->score("new.example")) std::abort();
  return 0;
}
