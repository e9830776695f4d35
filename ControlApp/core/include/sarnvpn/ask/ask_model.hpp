// The engine behind the Ask sheet: the conversation as a list of exchanges, one question answered at
// a time by the on-device model over a fresh facts snapshot and a new session with the five tools,
// the structured reply streamed into its exchange, suggested rules checked against the snapshot, the
// standard answer with a note when generation fails, and a suggested rule applied on request. Main
// queue only; the model layer hands every callback there. Nothing of the conversation is stored.
#pragma once

#include <sarnvpn/ask/ask_facts.hpp>
#include <sarnvpn/guardian/guardian_ask_engine.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <platform/ask_model.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform {
class NotifyCenter;
}

namespace sarn::app {

class GuardianSource;

// The canned questions, in the order the sheet shows them.
enum class MacAskPreset { overview, apps, unusual, blocked, world, data };

inline constexpr std::array<MacAskPreset, 6> kMacAskPresets = {MacAskPreset::overview, MacAskPreset::apps,
                                                                MacAskPreset::unusual,  MacAskPreset::blocked,
                                                                MacAskPreset::world,    MacAskPreset::data};

// The preset's question in the current language (the English text is the key).
std::string macAskPresetQuestion(MacAskPreset preset, const kit::Localizer& texts);
// The standard answer's question when the model fails: there is none about apps, and a typed
// question (no preset) gets the overview too.
GuardianQuestion macAskFallbackQuestion(std::optional<MacAskPreset> preset);

struct MacAskExchange {
  struct Suggestion {
    int id = 0;  // the rule's position in the reply's list; dropped rules keep theirs
    std::optional<std::string> app;      // the app's id in the facts; none: every app
    std::optional<std::string> appName;  // its name in the facts
    std::string host;                    // trimmed of spaces and tabs, lower-cased, never empty
    bool block = true;
    std::string why;
    bool valid = false;  // the host was seen and the app, if named, is known
    bool applied = false;
    friend bool operator==(const Suggestion&, const Suggestion&) = default;
  };

  std::string id;
  std::string question;
  std::string summary;
  std::vector<std::string> findings;
  std::vector<Suggestion> suggestions;
  std::optional<GuardianAnswer> preset;  // the standard answer, only when the model failed
  std::optional<std::string> note;       // why it is shown
  bool streaming = true;
};

class MacAskModel {
 public:
  static constexpr std::size_t kMaxQuestion = 2000;  // characters as the user sees them
  using Done = std::function<void()>;

  struct Services {
    MacAskFacts::Sources facts;  // its firewall and rules store also take the applied rules
    platform::AskModel* model = nullptr;  // required; outlives this model
    std::string instructions;             // every session's (askInstructions of the brand)
    std::shared_ptr<GuardianSource> rules;      // where a rule for every app goes; none: not sent
    platform::NotifyCenter* notify = nullptr;   // the user rules' notification; none: skipped
    const kit::LocaleFormats* formats = nullptr;  // default: the process's
    std::string displayName;                      // the brand's, for the standard answer
    // Default: whether the profile store knows the id.
    std::function<bool(std::string_view)> isProfile;
    std::function<std::string()> newId;  // exchange and answer ids; default: random UUIDs
  };

  explicit MacAskModel(Services services, bool sample = false);
  ~MacAskModel();
  MacAskModel(const MacAskModel&) = delete;
  MacAskModel& operator=(const MacAskModel&) = delete;

  // In asking order; only ever appended to.
  const std::vector<MacAskExchange>& exchanges() const { return exchanges_; }
  bool busy() const { return busy_; }
  // The facts of the latest question; empty at first.
  const MacAskFacts& facts() const { return facts_; }
  bool sample() const { return sample_; }

  // Answers one question; a blank one, or one asked while busy, is dropped. `done` runs when the
  // answer has ended or failed (not for a dropped question, nor after this model is gone).
  void ask(std::string_view question, std::optional<MacAskPreset> preset = std::nullopt, Done done = {});
  // Writes a valid suggestion's rule and marks it applied in its exchange (found by id). `done`
  // runs once the rule is written (and sent, for a rule for every app).
  void apply(const MacAskExchange::Suggestion& suggestion, const MacAskExchange& exchange, Done done = {});

  // Emitted after every change of `exchanges` or `busy`.
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  void answer(std::size_t index, std::optional<MacAskPreset> preset, Done done);
  // `content` is the reply so far (or whole) as generated; untrusted.
  void applyContent(const nlohmann::json& content, std::size_t index);
  void finish(std::size_t index, Done done);

  Services s_;
  bool sample_;
  std::vector<MacAskExchange> exchanges_;
  bool busy_ = false;
  MacAskFacts facts_;
  std::unique_ptr<MacAskFacts::Gatherer> gatherer_;
  // The latest question's; kept until the next one so that none is dropped inside its own callback.
  std::unique_ptr<platform::AskSession> session_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
