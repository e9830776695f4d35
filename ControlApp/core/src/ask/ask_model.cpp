/*
 * Answers questions about the computer's network activity with a language model, and turns to
 * GuardianAskEngine when generation fails. ask gathers fresh facts and adds an exchange, answer
 * opens a session and streams snapshots into applyContent, and finish closes the exchange. facts_
 * is replaced with each question and serves the tools, the prompt and the checks on suggested
 * rules. busy_ admits one question at a time, and asynchronous callbacks test life_ before they
 * touch the model. Suggestions are merely recorded while streaming; apply is what writes a rule.
 */
#include <sarnvpn/ask/ask_model.hpp>

#include <sarnvpn/ask/ask_reply.hpp>
#include <sarnvpn/ask/ask_tools.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <FirewallModel/records.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <runtime/utf8.hpp>

#include <nlohmann/json.hpp>

#include <utility>

namespace sarn::app {
namespace {

using kit::GuardianMessage;

AskGenerationError noteError(platform::AskGenerationError error) {
  switch (error) {
    case platform::AskGenerationError::contextWindowExceeded: return AskGenerationError::exceededContextWindowSize;
    case platform::AskGenerationError::guardrail: return AskGenerationError::guardrailViolation;
    case platform::AskGenerationError::unsupportedLanguage: return AskGenerationError::unsupportedLanguageOrLocale;
    case platform::AskGenerationError::other: break;
  }
  return AskGenerationError::other;
}

// The whole reply as generated, when it is one: a complete JSON object with the schema's three
// required members of their types. Anything else keeps what the snapshots gave.
std::optional<nlohmann::json> completeReply(const std::string& raw) {
  auto content = nlohmann::json::parse(raw, nullptr, false);
  if (content.is_discarded() || !content.is_object()) return std::nullopt;
  const auto has = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) {
    const auto it = content.find(key);
    return it != content.end() && ((*it).*is)();
  };
  if (!has("summary", &nlohmann::json::is_string) || !has("findings", &nlohmann::json::is_array) ||
      !has("suggestedRules", &nlohmann::json::is_array))
    return std::nullopt;
  return content;
}

}  // namespace

std::string macAskPresetQuestion(MacAskPreset preset, const kit::Localizer& texts) {
  switch (preset) {
    case MacAskPreset::overview:
      return texts.localized("What is my Mac talking to?", "What is my computer talking to?");
    case MacAskPreset::apps: return texts.localized("Which app talks the most?", "Which app talks the most?");
    case MacAskPreset::unusual: return texts.localized("Anything unusual?", "Anything unusual?");
    case MacAskPreset::blocked: return texts.localized("What did you block today?", "What did you block today?");
    case MacAskPreset::world: return texts.localized("Where in the world?", "Where in the world?");
    case MacAskPreset::data: return texts.localized("What uses the most data?", "What uses the most data?");
  }
  return {};
}

GuardianQuestion macAskFallbackQuestion(std::optional<MacAskPreset> preset) {
  // A free question has no preset and gets the overview as its fallback, as does the question
  // about apps.
  if (!preset) return GuardianQuestion::overview;
  switch (*preset) {
    case MacAskPreset::overview:
    case MacAskPreset::apps: return GuardianQuestion::overview;
    case MacAskPreset::unusual: return GuardianQuestion::unusual;
    case MacAskPreset::blocked: return GuardianQuestion::blocked;
    case MacAskPreset::world: return GuardianQuestion::world;
    case MacAskPreset::data: return GuardianQuestion::data;
  }
  return GuardianQuestion::overview;
}

MacAskModel::MacAskModel(Services services, bool sample) : s_(std::move(services)), sample_(sample) {
  if (!s_.facts.now) s_.facts.now = [] { return platform::Date::now(); };
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.isProfile)
    s_.isProfile = [](std::string_view id) { return kit::GuardianProfileStore::profile(id).has_value(); };
  if (!s_.newId) s_.newId = [] { return GuardianAskEngine::randomId(); };
  // Made last, since it gets its copy of s_.facts with the clock already filled in; later changes
  // to s_.facts would not reach it.
  gatherer_ = std::make_unique<MacAskFacts::Gatherer>(s_.facts);
}

// The session goes first, so that none of its callbacks can run into a half-destroyed model.
MacAskModel::~MacAskModel() { session_.reset(); }

void MacAskModel::ask(std::string_view question, std::optional<MacAskPreset> preset, Done done) {
  // Trimmed first, then cut to kMaxQuestion characters. A question that is empty or comes while
  // busy is dropped without calling done.
  std::string text = kit::LocaleFormats::prefixCharacters(utf8::trim_space(question), kMaxQuestion);
  if (text.empty() || busy_) return;
  // Set before the first wait, so that a second question meanwhile is dropped.
  busy_ = true;
  changed_.notify();
  gatherer_->gather([this, weak = std::weak_ptr<Life>(life_), text = std::move(text), preset,
                     done = std::move(done)](MacAskFacts facts) mutable {
    if (!weak.lock()) return;
    facts_ = std::move(facts);
    const std::size_t index = exchanges_.size();
    MacAskExchange exchange;
    exchange.id = s_.newId();
    exchange.question = std::move(text);
    exchanges_.push_back(std::move(exchange));
    changed_.notify();
    answer(index, preset, std::move(done));
  });
}

void MacAskModel::answer(std::size_t index, std::optional<MacAskPreset> preset, Done done) {
  std::vector<platform::AskTool> tools;
  for (auto& made : makeAskTools(facts_, s_.facts.texts, s_.facts.now)) {
    // Shared with the lambda below, so the tool lives as long as the session can call it.
    std::shared_ptr<const AskTool> tool(std::move(made));
    tools.push_back({std::string(tool->name()), std::string(tool->description()), tool->argumentsText(),
                     [tool](const std::string& arguments) { return tool->callText(arguments); }});
  }
  // A new session per question: the model hears nothing of earlier exchanges.
  session_.reset();
  session_ = s_.model->makeSession(std::move(tools), s_.instructions);
  // The model gets the current state along with the question, as in "Anything unusual?" followed
  // by "(This computer right now: 3 destinations, 2 apps, ...)".
  const std::string prompt = exchanges_[index].question + "\n(This computer right now: " + facts_.stateLine() + ".)";

  const std::weak_ptr<Life> weak = life_;
  // The latest text snapshot, shared by the callbacks. It holds no value until the first one
  // arrives, which tells no output from empty output.
  auto raw = std::make_shared<std::optional<std::string>>();
  // Shared by the success and failure callbacks; the one that runs moves done out.
  auto ended = std::make_shared<Done>(std::move(done));
  session_->respond(
      prompt, MacAskReply::schema().dump(), platform::AskOptions{.temperature = 0.3},
      [this, weak, index, raw](const nlohmann::json& partial, const std::string& text) {
        if (!weak.lock()) return;
        *raw = text;
        applyContent(partial, index);
        changed_.notify();
      },
      [this, weak, index, raw, ended] {
        if (!weak.lock()) return;
        if (*raw)
          if (const auto whole = completeReply(**raw)) applyContent(*whole, index);
        finish(index, std::move(*ended));
      },
      [this, weak, index, preset, ended](platform::AskFailure failure) {
        if (!weak.lock()) return;
        if (index < exchanges_.size()) {
          const kit::Localizer& texts = s_.facts.texts ? *s_.facts.texts : askEnglishTexts();
          // The engine answers from the facts already gathered, so the fallback rests on the same
          // data as the failed answer and needs no second wait.
          const GuardianAskFacts standard{
              .flows = facts_.tunnelFlows, .cache = facts_.scores, .refusedToday = facts_.refusedRows};
          const GuardianAskEngine::Context context{
              .texts = &texts,
              .formats = s_.formats,
              .displayName = s_.displayName,
              .now = s_.facts.now(),
              .english = usesEnglishUI(texts),
              .isProfile = s_.isProfile,
              .categories = s_.facts.categories ? s_.facts.categories() : std::map<std::string, int>{},
              .newId = s_.newId};
          auto& exchange = exchanges_[index];
          exchange.preset = GuardianAskEngine::answer(macAskFallbackQuestion(preset), standard, context);
          exchange.note = askGenerationErrorNote(noteError(failure.error), texts);
        }
        finish(index, std::move(*ended));
      });
}

// Content is taken as the whole reply so far, not as an addition: summary, findings and
// suggestions are replaced at each call, and missing members become empty. Hosts and apps are
// checked against facts_ as gathered for the latest question.
void MacAskModel::applyContent(const nlohmann::json& content, std::size_t index) {
  if (index >= exchanges_.size()) return;
  auto& exchange = exchanges_[index];
  // The reply's own reading takes the texts (valid UTF-8, at most five findings and three rules);
  // the raw rules give each one's position and its verdict as written.
  const auto reply = MacAskReply::Partial::fromContent(content, {});
  exchange.summary = reply.summary.value_or("");
  exchange.findings = reply.findings.value_or(std::vector<std::string>{});

  std::vector<MacAskExchange::Suggestion> suggestions;
  const auto rules = content.is_object() ? content.find("suggestedRules") : content.end();
  if (reply.suggestedRules && rules != content.end() && rules->is_array()) {
    const auto known = facts_.knownHosts();
    std::size_t read = 0;  // objects met so far: the reading skips anything else
    // Positions beyond the schema's three are dropped, whatever a backend without a grammar wrote.
    for (std::size_t n = 0; n < rules->size() && n < MacAskReply::kMaxRules && read < reply.suggestedRules->size();
         ++n) {
      const auto& item = (*rules)[n];
      if (!item.is_object()) continue;
      // n walks the raw list and read the parsed one. For [5, A, B] the 5 is skipped at n 0, A
      // pairs n 1 with read 0, and B pairs n 2 with read 1. Moving read on for the 5 would pair
      // the raw A with the texts of B.
      const auto& rule = (*reply.suggestedRules)[read++];
      if (!rule.host) continue;
      const std::string host = kit::LocaleFormats::lowerCased(trimmedBlanks(*rule.host));
      if (host.empty()) continue;
      // An app that is named but unknown leaves this empty, and valid below turns false. It must
      // not pass for a rule without an app, which apply writes as a general user rule.
      const auto app = rule.app ? facts_.resolveApp(*rule.app) : std::nullopt;
      // The verdict as written: the reading keeps only what may still become "allow" or "block".
      const auto written = item.find("verdict");
      const bool hasVerdict = written != item.end() && written->is_string();
      const std::string verdict = hasVerdict ? written->get<std::string>() : std::string();
      MacAskExchange::Suggestion s;
      // The raw position of a rule stays the same as the list grows, so it serves to carry applied
      // over and lets apply find the entry.
      s.id = static_cast<int>(n);
      s.host = host;
      s.app = app;
      if (app) s.appName = facts_.appName(*app);
      // A missing verdict counts as block. A half-streamed "blo" gives block false and valid false
      // until the word is complete.
      s.block = !hasVerdict || verdict == "block";
      s.why = rule.why.value_or("");
      // Model output is untrusted: only a seen host, a known app and a verdict it means may apply.
      s.valid = known.contains(host) && (!rule.app || rule.app->empty() || app) &&
                (!hasVerdict || verdict == "allow" || verdict == "block");
      // The list is rebuilt at each snapshot; without this copy, a suggestion applied while the
      // answer streams would look unapplied again.
      for (const auto& old : exchange.suggestions)
        if (old.id == s.id) s.applied = old.applied;
      suggestions.push_back(std::move(s));
    }
  }
  exchange.suggestions = std::move(suggestions);
}

void MacAskModel::finish(std::size_t index, Done done) {
  if (index < exchanges_.size()) exchanges_[index].streaming = false;
  // Cleared before done is called, so that done may ask the next question at once.
  busy_ = false;
  changed_.notify();
  if (done) done();
}

void MacAskModel::apply(const MacAskExchange::Suggestion& suggestion, const MacAskExchange& exchange, Done done) {
  // Looks the entry up afresh by both ids, since the arguments may be old copies and a pointer
  // kept across a rebuild of the list would dangle. Null means that the entry is gone.
  const auto find = [this, exchangeId = exchange.id, id = suggestion.id]() -> MacAskExchange::Suggestion* {
    for (auto& e : exchanges_)
      if (e.id == exchangeId) {
        for (auto& s : e.suggestions)
          if (s.id == id) return &s;
        return nullptr;
      }
    return nullptr;
  };
  // A stale copy of an applied suggestion must not write the rule twice.
  const auto* current = find();
  if (!suggestion.valid || suggestion.applied || (current && current->applied)) {
    if (done) done();
    return;
  }
  const auto markApplied = [this, find] {
    if (auto* s = find()) {
      s->applied = true;
      changed_.notify();
    }
  };
  // With an app, the rule goes to the per-app firewall and the work ends here. Without one it
  // becomes a user rule for the host.
  if (suggestion.app) {
    if (s_.facts.firewall)
      s_.facts.firewall->setHostRule(*suggestion.app, suggestion.host,
                                     suggestion.block ? firewall::FWVerdict::block : firewall::FWVerdict::allow);
    markApplied();
    if (done) done();
    return;
  }
  // Stored rules and messages say "deny" where the model's reply says "block".
  const std::string verdict = suggestion.block ? "deny" : "allow";
  // Stored before anything is sent, so this step does not depend on s_.rules being there.
  setUserRule(s_.facts.rulesStore.get(), s_.notify, suggestion.host, verdict, s_.facts.now());
  if (!s_.rules) {
    markApplied();
    if (done) done();
    return;
  }
  // The mark waits for the reply, unlike on the two paths above. The model may be gone by then, so
  // life_ is tested before markApplied uses it, and in that case done is not called.
  s_.rules->snapshot(GuardianMessage::rule(verdict, normalizeRuleHost(suggestion.host)),
                     [weak = std::weak_ptr<Life>(life_), markApplied, done = std::move(done)](
                         std::optional<kit::GuardianSnapshot>) {
                       if (!weak.lock()) return;
                       markApplied();
                       if (done) done();
                     });
}

}  // namespace sarn::app
