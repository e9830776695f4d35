/*
 * Describes the reply shape as JSON schemas, turns generated JSON into reply and rule values and
 * back, and words the instructions, notes and ages that go with an answer. Generated content is
 * read leniently: a field that is missing or of the wrong type becomes empty or absent, and lists
 * are cut at the same maxima the schemas state. A complete reply drops a rule without a host or a
 * valid verdict, while a partial reply keeps what has arrived so far, so absent and empty stay
 * different there.
 */
#include <sarnvpn/ask/ask_reply.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <runtime/utf8.hpp>

#include <cmath>
#include <limits>

namespace sarn::app {
namespace {

using ojson = nlohmann::ordered_json;

ojson textProperty(std::string_view description) { return ojson{{"type", "string"}, {"description", description}}; }

// A text of generated content, made valid UTF-8 (a value built in memory may hold any bytes).
std::optional<std::string> text(const nlohmann::json& content, std::string_view key) {
  const auto it = content.find(key);
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return sarn::utf8::lossy(it->get_ref<const std::string&>());
}

// Items that are not strings are skipped and do not count toward max: with max 5, a number
// followed by six strings gives the first five strings. No value means there was no array, while
// an empty vector means the array held no strings; the partial reply depends on that difference.
std::optional<std::vector<std::string>> texts(const nlohmann::json& content, std::string_view key, std::size_t max) {
  const auto it = content.find(key);
  if (it == content.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (out.size() == max) break;
    if (item.is_string()) out.push_back(sarn::utf8::lossy(item.get_ref<const std::string&>()));
  }
  return out;
}

// The match is exact, so "Allow" or "block " is refused rather than normalised.
bool isVerdict(std::string_view v) { return v == "allow" || v == "block"; }

}  // namespace

const nlohmann::ordered_json& MacAskRule::schema() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The ordered JSON type keeps the properties in the order they are added here.
  static const ojson schema = [] {
    ojson s{{"type", "object"}, {"description", "A rule the user may apply with one click"}};
    s["properties"]["app"] =
        textProperty("The app's exact identifier from the data; omit for a rule that applies to every app");
    s["properties"]["host"] = textProperty("The exact destination host from the data");
    s["properties"]["verdict"] = textProperty("allow or block");
    s["properties"]["verdict"]["enum"] = {"allow", "block"};
    s["properties"]["why"] = textProperty("Why, in a few words");
    // app is left out because a rule without it applies to every app. fromContent asks for less
    // than this list: a missing why is read as an empty text.
    s["required"] = {"host", "verdict", "why"};
    s["additionalProperties"] = false;
    return s;
  }();
  return schema;
}

nlohmann::ordered_json MacAskRule::toContent() const {
  ojson c = ojson::object();
  // An absent app is omitted rather than written as null, since the schema allows only a string
  // under that key.
  if (app) c["app"] = *app;
  c["host"] = host;
  c["verdict"] = verdict;
  c["why"] = why;
  return c;
}

// Host and verdict are the two fields a rule cannot do without; if either is missing, or the
// verdict is not one of the two words, the whole rule is refused.
std::optional<MacAskRule> MacAskRule::fromContent(const nlohmann::json& content) {
  if (!content.is_object()) return std::nullopt;
  auto host = text(content, "host");
  auto verdict = text(content, "verdict");
  if (!host || !verdict || !isVerdict(*verdict)) return std::nullopt;
  return MacAskRule{.app = text(content, "app"),
                    .host = std::move(*host),
                    .verdict = std::move(*verdict),
                    .why = text(content, "why").value_or("")};
}

const nlohmann::ordered_json& MacAskReply::schema() {
  static const ojson schema = [] {
    ojson s{{"type", "object"}, {"description", "An answer about this computer's own network traffic"}};
    s["properties"]["summary"] = textProperty("One or two plain sentences that answer the question");
    // maxItems follows kMaxFindings, but the word "five" here and in askInstructions is fixed
    // text, so a change of the constant has to be carried into both by hand.
    s["properties"]["findings"] = ojson{
        {"type", "array"},
        {"description", "Up to five short facts from the tools, each naming the host or app it is about"},
        {"items", {{"type", "string"}}},
        {"maxItems", kMaxFindings}};
    s["properties"]["suggestedRules"] = ojson{{"type", "array"},
                                              {"description", "Rules worth proposing; empty when nothing should change"},
                                              {"items", MacAskRule::schema()},
                                              {"maxItems", kMaxRules}};
    s["required"] = {"summary", "findings", "suggestedRules"};
    s["additionalProperties"] = false;
    return s;
  }();
  return schema;
}

nlohmann::ordered_json MacAskReply::toContent() const {
  // Started as an array because a default JSON value is null; a reply without rules must still
  // write [] for the required key.
  ojson rules = ojson::array();
  for (const auto& r : suggestedRules) rules.push_back(r.toContent());
  ojson c = ojson::object();
  c["summary"] = summary;
  c["findings"] = findings;
  c["suggestedRules"] = std::move(rules);
  return c;
}

// Has no failure result: content that is not an object gives an empty reply, and each bad field
// falls back on its own without affecting the others.
MacAskReply MacAskReply::fromContent(const nlohmann::json& content) {
  MacAskReply reply;
  if (!content.is_object()) return reply;
  reply.summary = text(content, "summary").value_or("");
  reply.findings = texts(content, "findings", kMaxFindings).value_or(std::vector<std::string>{});
  if (const auto it = content.find("suggestedRules"); it != content.end() && it->is_array())
    for (const auto& item : *it) {
      // The limit counts accepted rules, so refused entries before them do not use up a place.
      if (reply.suggestedRules.size() == kMaxRules) break;
      if (auto rule = MacAskRule::fromContent(item)) reply.suggestedRules.push_back(std::move(*rule));
    }
  return reply;
}

// The final false turns parse exceptions off, and bad input comes back as a discarded value
// instead. Text cut off in the middle of an object therefore gives the same empty reply as text
// that is not JSON at all.
MacAskReply MacAskReply::fromContentText(std::string_view text) {
  const auto content = nlohmann::json::parse(text, nullptr, false);
  return content.is_discarded() ? MacAskReply{} : fromContent(content);
}

// Writes just the fields that have arrived. An empty findings list is written as [], while
// findings not yet seen leave no key, so fromContent can restore the same state.
nlohmann::ordered_json MacAskReply::Partial::toContent() const {
  ojson c = ojson::object();
  if (summary) c["summary"] = *summary;
  if (findings) c["findings"] = *findings;
  if (suggestedRules) {
    ojson rules = ojson::array();
    for (const auto& r : *suggestedRules) {
      ojson rule = ojson::object();
      if (r.app) rule["app"] = *r.app;
      if (r.host) rule["host"] = *r.host;
      if (r.verdict) rule["verdict"] = *r.verdict;
      if (r.why) rule["why"] = *r.why;
      rules.push_back(std::move(rule));
    }
    c["suggestedRules"] = std::move(rules);
  }
  return c;
}

// The generation id is stored before the content is looked at, so even a partial without usable
// content can be told apart by it.
MacAskReply::Partial MacAskReply::Partial::fromContent(const nlohmann::json& content, std::string generationId) {
  Partial p{.generationId = std::move(generationId)};
  if (!content.is_object()) return p;
  p.summary = text(content, "summary");
  p.findings = texts(content, "findings", kMaxFindings);
  if (const auto it = content.find("suggestedRules"); it != content.end() && it->is_array()) {
    // Set before the loop so that an array with no entries yet reads as an empty list rather than
    // as no list.
    p.suggestedRules.emplace();
    for (const auto& item : *it) {
      if (p.suggestedRules->size() == kMaxRules) break;
      if (!item.is_object()) continue;
      // Unlike a complete rule, one with missing fields is kept; an entry that is still {} becomes
      // a rule with all four fields absent.
      MacAskRule::Partial r{.app = text(item, "app"), .host = text(item, "host"), .verdict = text(item, "verdict"),
                            .why = text(item, "why")};
      // A verdict still being written may be a prefix of one of the two; anything else is dropped.
      if (r.verdict && !std::string_view("allow").starts_with(*r.verdict) &&
          !std::string_view("block").starts_with(*r.verdict))
        r.verdict.reset();
      // By now "bl" and the empty text have been kept as prefixes, while "blocked" and "deny" have
      // been cleared. Losing the verdict does not lose the rule.
      p.suggestedRules->push_back(std::move(r));
    }
  }
  return p;
}

// Without a protection name the display name stands in for it in the sentence about verdicts. The
// rules on findings, identifiers and verdict words repeat what the reply schemas demand, so the
// two have to change together.
std::string askInstructions(std::string_view displayName, std::optional<std::string_view> protectionName) {
  const std::string d(displayName);
  const std::string p(protectionName ? *protectionName : displayName);
  return "You are Ask " + d + ", built into the " + d +
         " app on this computer. You answer questions about this computer's own network traffic, and nothing else.\n"
         "Rules:\n"
         "- Look at the data with the tools before answering. Every host, app, country and number in your answer "
         "must come from a tool result; never guess.\n"
         "- Never invent threat facts. Call a destination a threat, tracker, malware, phishing or suspicious only "
         "when a tool reports " +
         p +
         "'s verdict as blocked or suspicious, or it was blocked today. Otherwise it is just a destination; say it "
         "was not flagged.\n"
         "- If the data is empty or does not answer the question, say so plainly.\n"
         "- Keep it short: a summary of one or two sentences, then up to five findings, each naming the host or app "
         "it is about.\n"
         "- Propose a rule only when it clearly helps, as a suggestedRules entry, never as prose. app must be an "
         "exact app identifier from the tools, or omitted for a rule for every app; host must be an exact host from "
         "the tools; verdict is allow or block.\n"
         "- Answer in the language of the question, in plain words.";
}

std::string askInstructions(const kit::BrandRuntime& brand) {
  // Held in a local so that the view made from it stays valid until the other overload has copied
  // the text.
  const auto protection = brand.protectionName();
  return askInstructions(brand.displayName(),
                         protection ? std::optional<std::string_view>(*protection) : std::nullopt);
}

std::string askUnavailableNote(AskUnavailableReason reason, const kit::Localizer& texts) {
  // Keyed by the original texts; the English values name what this computer needs instead.
  switch (reason) {
    case AskUnavailableReason::deviceNotEligible:
      return texts.localized("This Mac cannot run Apple Intelligence, so this is the standard answer.",
                             "This computer cannot run the on-device model, so this is the standard answer.");
    case AskUnavailableReason::notEnabled:
      return texts.localized(
          "Turn on Apple Intelligence in System Settings for answers from the on-device model; this is the standard "
          "answer.",
          "Install an on-device model for answers from the on-device model; this is the standard answer.");
    case AskUnavailableReason::modelNotReady:
      return texts.localized("The on-device model is still downloading; this is the standard answer for now.",
                             "The on-device model is still loading; this is the standard answer for now.");
    // Leaves the switch for the general note below, which also serves a value that has no case
    // here.
    case AskUnavailableReason::other: break;
  }
  return texts.localized("On-device answers need macOS 26 with Apple Intelligence; this is the standard answer.",
                         "On-device answers need an on-device model on this computer; this is the standard answer.");
}

std::string askGenerationErrorNote(AskGenerationError error, const kit::Localizer& texts) {
  // Here the lookup key and the English text are the same, unlike in askUnavailableNote, so
  // rewording one of these sentences also changes its key.
  const auto same = [&](std::string_view english) { return texts.localized(english, english); };
  switch (error) {
    case AskGenerationError::exceededContextWindowSize:
      return same("That needed more than the on-device model can hold at once; this is the standard answer.");
    case AskGenerationError::guardrailViolation:
      return same("The on-device model declined this one; this is the standard answer.");
    case AskGenerationError::unsupportedLanguageOrLocale:
      return same("The on-device model does not answer in this language yet; this is the standard answer.");
    case AskGenerationError::other: break;
  }
  return same("The on-device model could not answer; this is the standard answer.");
}

// Division rounds down: 59 gives "just now", 60 gives "1 min ago", 3599 gives "59 min ago" and
// 86399 gives "23 h ago". A negative age, from a date in the future, also reads "just now".
std::string askAgeText(std::int64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  if (s < 86400) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " d ago";
}

std::string askAgeText(platform::Date date, platform::Date now) {
  // Cuts the fraction toward zero, so 59.9 seconds counts as 59 and still reads "just now".
  const double seconds = std::trunc(now.since(date));
  // Held at the 64-bit range; a span that is not a number reads as none.
  constexpr double kMax = 9.2e18;
  // A value that is not a number fails every ordered comparison, so the negated test catches it
  // together with spans at or below -9.2e18. Both become 0 and read "just now".
  if (!(seconds > -kMax)) return askAgeText(seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::int64_t{0});
  // Converting a double outside the integer's range is undefined, and kMax lies just below 2^63,
  // about 9.223e18, so the cast only sees values that fit. An infinitely old date takes the
  // maximum instead and reads "106751991167300 d ago".
  return askAgeText(seconds >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(seconds));
}

}  // namespace sarn::app
