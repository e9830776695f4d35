// What the scoring service and other processes hand the filter: score replies merged into a cache
// file, cache files read into the table, first-party entries. The first byte chooses what the rest
// is; a reply and a file are split at the first NUL.
#include <FilterExtension/protect_first_party.hpp>
#include <FilterExtension/protect_lists.hpp>
#include <FilterExtension/protect_score_file.hpp>
#include <FilterExtension/protect_scorer.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::filter;
  using json = nlohmann::json;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode % 4) {
    case 0: {  // a reply merged into a file, as the scorer does after a 200
      const auto cut = text.find('\0');
      const auto reply = ProtectScoreFile::parseObject(text.substr(0, cut));
      json file = ProtectScoreFile::parseObject(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1))
                      .value_or(json::object());
      if (!reply) break;
      const auto firstParty = ProtectFirstParty::fromEntries({"=own.example", "brand.example", "192.0.2.1"});
      const auto stored = ProtectScoreFile::mergeInto(file, *reply, firstParty, 1'800'000'000.0);
      if (stored < 0 || !file["entries"].is_object() || file["entries"].size() > ProtectScoreFile::capacity) __builtin_trap();
      // What was written reads back as a file.
      const auto again = ProtectScoreFile::parseObject(file.dump());
      if (!again || again->at("entries").size() != file["entries"].size()) __builtin_trap();
      // Every entry the merge writes has a text verdict, so the table takes each one.
      json fresh = json::object();
      if (ProtectScoreFile::mergeInto(fresh, *reply, firstParty, 1'800'000'000.0) != stored) __builtin_trap();
      if (ProtectScoreFile::table(fresh).size() != fresh["entries"].size()) __builtin_trap();
      break;
    }
    case 1: {  // a cache file read into the table
      const auto file = ProtectScoreFile::parseObject(text);
      (void)ProtectScoreFile::table(file.value_or(json::object()));
      break;
    }
    case 2: {  // first-party entries, one a line, and a host tested against them
      std::vector<std::string> entries;
      std::size_t start = 0;
      while (start <= text.size() && entries.size() < 64) {
        const auto end = text.find('\n', start);
        entries.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      const auto set = ProtectFirstParty::fromEntries(entries);
      for (const auto& e : entries) (void)set.contains(e);
      for (const auto& host : set.exact())
        if (!sarn::filter::ProtectLists::addressBytes(host) && !set.contains(host)) __builtin_trap();
      for (const auto& suffix : set.suffixes())
        if (!set.contains("x." + suffix)) __builtin_trap();
      break;
    }
    case 3: {  // the remote configuration's scoring settings
      const auto s = HttpProtectScorer::settingsFromConfig(text);
      if (s.intervalSecs < 60 || s.intervalSecs > 86400 || s.batch < 1 || s.batch > 100) __builtin_trap();
      break;
    }
  }
  return 0;
}
