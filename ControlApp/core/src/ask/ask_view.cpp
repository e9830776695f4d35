/*
 * Passes typed and preset questions to a shared model and applies the block or allow suggestions
 * that come back with its exchanges. loadOnAppear() prewarms, fills scores_ and asks the overview
 * question if there is no exchange yet; detailScore() later looks in those scores for the host
 * that openLine() put into detail_. The model and texts pointers are used unchecked and must be
 * set, while askModel and scoreSource may be null.
 */
#include <sarnvpn/ask/ask_view.hpp>

#include <sarnvpn/connection/guardian_source.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/localizer.hpp>

namespace sarn::app {

MacAskView::MacAskView(Services services) : s_(std::move(services)) {
  if (!s_.firstParty) s_.firstParty = [] { return kit::FirstParty::current(); };
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
}

std::vector<MacAskPreset> MacAskView::visiblePresets() const {
  std::vector<MacAskPreset> out;
  // loadOnAppear() asks the overview by itself, so it is offered as a preset only once an exchange
  // exists.
  const bool asked = !s_.model->exchanges().empty();
  for (const auto preset : kMacAskPresets)
    if (preset != MacAskPreset::overview || asked) out.push_back(preset);
  return out;
}

bool MacAskView::canSend() const {
  return !s_.model->busy() && text.find_first_not_of(" \t") != std::string::npos;
}

void MacAskView::send() {
  const std::string question = std::move(text);
  text.clear();
  s_.model->ask(question);
}

void MacAskView::ask(MacAskPreset preset) { s_.model->ask(macAskPresetQuestion(preset, *s_.texts), preset); }

void MacAskView::loadOnAppear() {
  // The model layer is driven from the main queue only; its prewarm loads on the layer's own thread.
  if (s_.askModel) s_.askModel->prewarm(s_.instructions);
  if (s_.scoreSource) {
    const auto set = s_.firstParty();
    const kit::FirstPartySet none;
    scores_ = purgeFirstPartyScores(s_.scoreSource->cachedScores(), set ? *set : none);
  }
  if (s_.model->exchanges().empty())
    s_.model->ask(macAskPresetQuestion(MacAskPreset::overview, *s_.texts), MacAskPreset::overview);
}

std::string MacAskView::suggestionTitle(const MacAskExchange::Suggestion& s) const {
  const auto& t = *s_.texts;
  return (s.block ? t.localized("Block", "Block") : t.localized("Allow", "Allow")) + " " + s.host + " \u00B7 " +
         (s.appName ? *s.appName : t.localized("every app", "every app"));
}

void MacAskView::apply(std::size_t row, int id) {
  const auto& exchanges = s_.model->exchanges();
  if (row >= exchanges.size()) return;
  const auto& exchange = exchanges[row];
  for (const auto& suggestion : exchange.suggestions) {
    if (suggestion.id != id) continue;
    // The key pairs the exchange's id with the suggestion's, so equal suggestion ids in two
    // exchanges do not block each other. A repeated tap finds the key already there and returns.
    const std::pair<std::string, int> key{exchange.id, id};
    if (!applying_.insert(key).second) return;
    // The callback may run after this view is gone; the weak life_ then fails to lock and
    // applying_ is left alone.
    s_.model->apply(suggestion, exchange, [this, weak = std::weak_ptr<int>(life_), key] {
      if (weak.lock()) applying_.erase(key);
    });
    return;
  }
}

void MacAskView::openLine(const std::string& host, const std::string& lineText) {
  if (host.empty()) return;
  detail_ = GuardianNotice{.kind = GuardianNotice::Kind::flagged, .host = host, .detail = lineText, .at = s_.now()};
}

const kit::GuardianScore* MacAskView::detailScore() const {
  return detail_ ? scores_.score(detail_->host) : nullptr;
}

}  // namespace sarn::app
