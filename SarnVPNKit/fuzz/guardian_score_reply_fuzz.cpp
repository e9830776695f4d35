// Arbitrary bytes as a score reply: nothing crashes, and a reply that decodes merges into a cache
// whose file form reads back the same (times here are whole seconds, so they survive exactly).
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = GuardianScoreResponse::fromJSONText(text);
  if (!reply) return 0;
  static const FirstPartySet firstParty = [] {
    FirstPartySet fp;
    fp.add("first.example", true, FirstPartySet::Source::brand);
    return fp;
  }();
  const auto now = sarn::platform::Date::fromUnix(1767225600.0);
  GuardianScoreCache cache;
  const auto flagged = cache.merge(*reply, now, firstParty);
  if (cache.entries.size() > reply->scores.size() || flagged.size() > reply->scores.size()) std::abort();
  for (const auto& [key, score] : cache.entries)
    if (key != score.host || !cache.needsScore(key, now.adding(86400))) std::abort();
  const auto again = GuardianScoreCache::fromJSONText(cache.toJSONText());
  if (!again || !(*again == cache)) std::abort();
  if (nlohmann::json::parse(cache.autoRulesJSON({{"RU", "Russia"}}, now, firstParty), nullptr, false).is_discarded())
    std::abort();
  return 0;
}
