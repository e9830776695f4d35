// The Ask conversation's view state over a `MacAskModel`: the question field, the presets shown,
// whether the field can be sent, what a first showing does, and the notice detail a standard
// answer's line opens. Main queue only.
#pragma once

#include <sarnvpn/ask/ask_model.hpp>
#include <sarnvpn/guardian/guardian_feed_model.hpp>

#include <SarnVPNKit/guardian/score_cache.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sarn::kit {
class FirstPartySet;
}

namespace sarn::app {

class GuardianTrafficSource;

class MacAskView {
 public:
  struct Services {
    MacAskModel* model = nullptr;          // required; outlives this view
    // Prewarmed on each showing (it loads on its own thread and returns at once); none: not prewarmed.
    platform::AskModel* askModel = nullptr;
    std::string instructions;  // the prewarmed session's
    std::shared_ptr<GuardianTrafficSource> scoreSource;  // the score cache; none: no scores
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty;  // default: the kit's current set
    const kit::Localizer* texts = nullptr;   // required
    std::function<platform::Date()> now;     // default: the clock
  };

  explicit MacAskView(Services services);

  // The question field's text.
  std::string text;
  // Kept for the sheet; nothing reads it.
  bool sample = false;

  // Every preset but the overview, and the overview too once an exchange exists.
  std::vector<MacAskPreset> visiblePresets() const;
  // The field trimmed of spaces and tabs is not empty, and nothing is being answered.
  bool canSend() const;
  // Takes the field's text, empties the field, and asks it (the model drops a blank question).
  void send();
  // A preset's button.
  void ask(MacAskPreset preset);
  // Each showing: the model prewarmed, the score cache read without first-party hosts, and on the
  // first showing of an empty conversation the overview asked.
  void loadOnAppear();

  // How an exchange is drawn: the progress row while the reply has no summary yet and is still
  // streaming (an ended reply with an empty summary shows an empty line); suggestions only once
  // the reply has ended, and never beside a standard answer.
  static bool showsProgress(const MacAskExchange& e) { return !e.preset && e.streaming && e.summary.empty(); }
  static bool showsSuggestions(const MacAskExchange& e) { return !e.preset && !e.streaming; }
  // "Block <host> · <app name>", or "… · every app" for a rule for every app.
  std::string suggestionTitle(const MacAskExchange::Suggestion& s) const;

  // Applies suggestion `id` of the exchange at `row`; pressed again before the rule is written,
  // nothing (a rule for every app waits for the tunnel's reply).
  void apply(std::size_t row, int id);

  // A standard answer's line: with a host, the flagged notice of that host and line, now; without
  // one, nothing.
  void openLine(const std::string& host, const std::string& lineText);
  void closeDetail() { detail_.reset(); }
  const std::optional<GuardianNotice>& detail() const { return detail_; }
  // The cached score of the open notice's host; none when none is open or cached.
  const kit::GuardianScore* detailScore() const;
  const kit::GuardianScoreCache& scores() const { return scores_; }

 private:
  Services s_;
  std::optional<GuardianNotice> detail_;
  kit::GuardianScoreCache scores_;
  std::set<std::pair<std::string, int>> applying_;  // exchange id, suggestion id
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace sarn::app
