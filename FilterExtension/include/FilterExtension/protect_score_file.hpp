// The filter's side of the shared score cache "guardian-scores.json": the table of verdicts it
// reads on every settings tick, and the merge of its own scoring replies. The file is the Guardian
// kit's; the filter reads it tolerantly (a bad entry is skipped, not the whole file) and writes
// entries the kit's stricter loader keeps. Members it does not know stay as they are.
#pragma once

#include <FilterExtension/protect.hpp>
#include <FilterExtension/protect_first_party.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sarn::platform {
class SharedFiles;
}

namespace sarn::filter {

struct ProtectScoreFile {
  static constexpr std::size_t capacity = 5000;
  static constexpr double defaultTTL = 3600;
  static constexpr double minTTL = 60;
  static constexpr double maxTTL = 86400;
  // Deeper JSON is refused: its values would be written back by recursive code.
  static constexpr std::size_t maxDepth = 64;

  // The file's top-level object; an empty object without a directory, when the file is missing,
  // unreadable, over the kit's size bound, not JSON or not an object.
  static nlohmann::json read(const platform::SharedFiles* dir);
  // The JSON object in these bytes; none for anything else (and for nesting deeper than maxDepth).
  static std::optional<nlohmann::json> parseObject(std::string_view bytes);

  // The verdicts by host as written in the file. Empty unless "entries" is an object of objects;
  // an entry without a text "verdict" is left out.
  static ScoreTable table(const nlohmann::json& file);

  // Merges a scoring reply into the file under the cache's lock (the one the tunnel's writer takes
  // too), keeping the 5,000 most recently stored entries. Returns how many items of the reply were
  // stored, also when nothing could be written; 0 without a directory.
  static std::int64_t merge(const nlohmann::json& reply, const platform::SharedFiles* dir,
                            const ProtectFirstParty& firstParty, double now);
  // The merge on a file object in memory (any value; a non-object becomes one). Returns the count.
  static std::int64_t mergeInto(nlohmann::json& file, const nlohmann::json& reply, const ProtectFirstParty& firstParty,
                                double now);
};

}  // namespace sarn::filter
