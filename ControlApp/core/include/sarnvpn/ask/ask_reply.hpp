// What the Ask assistant tells the on-device model and what it asks back: the instructions of every
// session, the structured reply (a summary, up to five findings, up to three suggested rules) with
// its JSON Schema and its generated-content form, the notes shown with the standard answer, and the
// short age texts of the tools and the state line.
#pragma once

#include <platform/date.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class BrandRuntime;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

struct MacAskRule {
  std::optional<std::string> app;  // none: a rule for every app
  std::string host;
  std::string verdict;  // "allow" or "block"
  std::string why;

  // Every property optional, as streaming delivers it.
  struct Partial {
    std::optional<std::string> app;
    std::optional<std::string> host;
    std::optional<std::string> verdict;
    std::optional<std::string> why;
    friend bool operator==(const Partial&, const Partial&) = default;
  };

  static const nlohmann::ordered_json& schema();
  nlohmann::ordered_json toContent() const;
  // None unless the content is an object with a text host and a verdict of "allow" or "block".
  static std::optional<MacAskRule> fromContent(const nlohmann::json& content);

  friend bool operator==(const MacAskRule&, const MacAskRule&) = default;
};

struct MacAskReply {
  static constexpr std::size_t kMaxFindings = 5;
  static constexpr std::size_t kMaxRules = 3;

  std::string summary;
  std::vector<std::string> findings;
  std::vector<MacAskRule> suggestedRules;

  // The reply as generation reads it: properties in this order, with their descriptions and guides.
  static const nlohmann::ordered_json& schema();
  // "summary", "findings", "suggestedRules" in that order; a rule without an app has no "app".
  nlohmann::ordered_json toContent() const;
  // Generated content is untrusted: what fits is taken (texts where texts belong, the first five
  // findings, the first three rules that are whole), the rest skipped; texts arrive as valid UTF-8.
  static MacAskReply fromContent(const nlohmann::json& content);
  // The same from JSON text; text that is not JSON gives the empty reply.
  static MacAskReply fromContentText(std::string_view text);

  struct Partial {
    std::optional<std::string> summary;
    std::optional<std::vector<std::string>> findings;
    std::optional<std::vector<MacAskRule::Partial>> suggestedRules;
    std::string generationId;

    nlohmann::ordered_json toContent() const;
    static Partial fromContent(const nlohmann::json& content, std::string generationId);
    friend bool operator==(const Partial&, const Partial&) = default;
  };

  friend bool operator==(const MacAskReply&, const MacAskReply&) = default;
};

// The instructions of every answering session: eight lines naming the brand, and its protection
// (the brand's name when it has none).
std::string askInstructions(std::string_view displayName, std::optional<std::string_view> protectionName);
std::string askInstructions(const kit::BrandRuntime& brand);

// Why the on-device model cannot answer, as the model layer reports it.
enum class AskUnavailableReason {
  deviceNotEligible,  // the model file cannot run here
  notEnabled,         // no model installed
  modelNotReady,      // still loading
  other,
};
// Why generating failed.
enum class AskGenerationError {
  exceededContextWindowSize,
  guardrailViolation,
  unsupportedLanguageOrLocale,
  other,  // any other generation error, and any other error
};

// The note shown with the standard answer, in the current language.
std::string askUnavailableNote(AskUnavailableReason reason, const kit::Localizer& texts);
std::string askGenerationErrorNote(AskGenerationError error, const kit::Localizer& texts);

// "just now", "5 min ago", "3 h ago", "2 d ago" for whole seconds ago (below a minute, and any
// negative count, is "just now").
std::string askAgeText(std::int64_t secondsAgo);
// The same for a date, in whole seconds from it to `now`, truncated toward zero; held at the
// 64-bit range, so no date is too far.
std::string askAgeText(platform::Date date, platform::Date now);

}  // namespace sarn::app
