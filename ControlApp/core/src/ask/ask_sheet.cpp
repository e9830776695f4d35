/*
 * Decides whether the sheet shows the model's view or a fallback, and which note goes with the
 * fallback. The platform's reason is mapped to the app's own reason, which askUnavailableNote then
 * words. The sheet settles a forced fallback and a missing library itself and leaves the rest to
 * the gate.
 */
#include <sarnvpn/ask/ask_sheet.hpp>

#include <sarnvpn/ask/ask_reply.hpp>

namespace sarn::app {

AskUnavailableReason askUnavailableReason(platform::AskUnavailableReason reason) {
  switch (reason) {
    // With no model set, the user gets the note that says to install one.
    case platform::AskUnavailableReason::modelNotSet: return AskUnavailableReason::notEnabled;
    case platform::AskUnavailableReason::modelUnusable: return AskUnavailableReason::deviceNotEligible;
    case platform::AskUnavailableReason::libraryMissing:
    case platform::AskUnavailableReason::other: break;
  }
  return AskUnavailableReason::other;
}

MacAskChoice MacAskGate::choose(const platform::AskAvailability& availability, const kit::Localizer& texts) const {
  if (availability.available) return {MacAskContent::view, {}};
  return {MacAskContent::fallback, askUnavailableNote(askUnavailableReason(availability.reason), texts)};
}

MacAskChoice MacAskGate::choose(platform::AskModel& model, const kit::Localizer& texts) const {
  return choose(model.availability(), texts);
}

MacAskChoice MacAskSheet::content(platform::AskModel& model, const kit::Localizer& texts) const {
  // The "other" note is the fixed one: on-device answers need a model this computer can run.
  if (forceFallback) return {MacAskContent::fallback, askUnavailableNote(AskUnavailableReason::other, texts)};
  // Read once and handed on, so that the test below and the gate judge the same state.
  const auto availability = model.availability();
  if (!availability.available && availability.reason == platform::AskUnavailableReason::libraryMissing)
    return {MacAskContent::fallback, askUnavailableNote(AskUnavailableReason::other, texts)};
  return MacAskGate{}.choose(availability, texts);
}

}  // namespace sarn::app
