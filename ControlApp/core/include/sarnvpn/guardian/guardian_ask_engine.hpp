// The question engine: five fixed questions about this computer's traffic, answered in a few
// sentences and destination lines from one set of facts (the tunnel's flow report, the cached
// scores and today's refused connections), with no language model. Pure: an answer depends on the
// facts and the context handed in (texts, formats, brand name, clock, profile and category
// lookups) and nothing else. Any thread, as long as the context's lookups allow it.
//
// Counters come from another process: byte and connection sums saturate at the 64-bit limits, and
// comparisons between them are made without overflow, so a hostile report cannot wrap a total and
// rank or flag the wrong destination. Ties the rules leave open keep the order first met.
#pragma once

#include <sarnvpn/shell/guard_store_row.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/date.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class Localizer;
class LocaleFormats;
}  // namespace sarn::kit

namespace sarn::app {

// In chip order.
enum class GuardianQuestion { overview, unusual, blocked, world, data };

inline constexpr std::array<GuardianQuestion, 5> kGuardianQuestions = {
    GuardianQuestion::overview, GuardianQuestion::unusual, GuardianQuestion::blocked, GuardianQuestion::world,
    GuardianQuestion::data};

// "overview", "unusual", "blocked", "world", "data".
std::string_view guardianQuestionRaw(GuardianQuestion question);
// The question of an exact raw value; none for any other text.
std::optional<GuardianQuestion> guardianQuestionFromRaw(std::string_view raw);
// The chip and bubble title. The overview's English title names this computer and is used as it
// is; other interfaces look up the shared phone wording's key.
std::string guardianQuestionTitle(GuardianQuestion question, const kit::Localizer& texts);

struct GuardianAnswer {
  struct Line {
    // Colour roles of the line's dot, drawn through the theme's named colours.
    enum class Tone { red, orange, purple, blue };
    std::string host;  // empty for lines about no single destination (countries, groups)
    std::string text;
    Tone tone = Tone::blue;

    std::string id() const { return host + text; }
    friend bool operator==(const Line&, const Line&) = default;
  };

  std::string id;  // a random UUID, new for every answer
  GuardianQuestion question = GuardianQuestion::overview;
  std::vector<std::string> sentences;
  std::vector<Line> lines;
};

// "red", "orange", "purple", "blue".
std::string_view guardianToneName(GuardianAnswer::Line::Tone tone);

struct GuardianAskFacts {
  std::optional<kit::GuardianFlows> flows;  // none: the tunnel gave no report
  kit::GuardianScoreCache cache;
  std::vector<GuardStoreRow> refusedToday;  // newest first
};

class GuardianAskEngine {
 public:
  struct Group {
    std::string name;
    std::int64_t bytes = 0;
    std::vector<std::string> words;  // at most two organisation-kind labels, first met first
    friend bool operator==(const Group&, const Group&) = default;
  };

  // What an answer needs besides the facts. The referenced texts and formats outlive the call.
  struct Context {
    const kit::Localizer* texts = nullptr;          // required
    const kit::LocaleFormats* formats = nullptr;    // required
    std::string displayName;                        // the brand's
    platform::Date now;
    bool english = true;                            // usesEnglishUI(*texts)
    // Whether a refusal's reason is a protection profile's id; null: none is.
    std::function<bool(std::string_view)> isProfile;
    // The configuration's protection categories (key to bit), for the refusal texts.
    std::map<std::string, int> categories;
    // The answer ids; null: random UUIDs.
    std::function<std::string()> newId;
  };

  // Never fails: without a report, or with an empty one, every question answers that the brand
  // is still checking.
  static GuardianAnswer answer(GuardianQuestion question, const GuardianAskFacts& facts, const Context& context);

  // The builders; `standalone` false when the overview borrows the sentences.
  static GuardianAnswer overviewAnswer(const GuardianAskFacts& facts, const Context& context);
  static GuardianAnswer unusualAnswer(const GuardianAskFacts& facts, bool standalone, const Context& context);
  static GuardianAnswer blockedAnswer(const GuardianAskFacts& facts, bool standalone, const Context& context);
  static GuardianAnswer worldAnswer(const GuardianAskFacts& facts, bool standalone, const Context& context);
  static GuardianAnswer dataAnswer(const GuardianAskFacts& facts, const Context& context);

  // The destination's group: the score's service (else organisation) when that text is not
  // empty; else an address literal as it is; else the host's last two labels, or its last three
  // under "co", "com", "net", "org", "ac", "gov" or "edu" before a two-letter label; a host of
  // two labels or fewer as it is. Never fails, whatever the host.
  static std::string groupName(const kit::GuardianFlow& flow, const kit::GuardianScore* score);
  // The groups of the report's flows with more than 0 bytes, largest first.
  static std::vector<Group> groups(const GuardianAskFacts& facts, const kit::Localizer& texts);

  // A version 4 UUID from the system's secure random source, upper-case hexadecimal.
  static std::string randomId();
};

}  // namespace sarn::app
