// What the Ask sheet shows: the conversation with the on-device model, or the standard answer
// under a note that says why not. The choice is made each time the sheet's content is built.
#pragma once

#include <platform/ask_model.hpp>

#include <string>

namespace sarn::kit {
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

enum class AskUnavailableReason;

enum class MacAskContent { view, fallback };

struct MacAskChoice {
  MacAskContent content = MacAskContent::fallback;
  std::string note;  // the fallback's note, shown unchanged; empty with the view
  friend bool operator==(const MacAskChoice&, const MacAskChoice&) = default;
};

// The note-level reason for what the model layer reports.
AskUnavailableReason askUnavailableReason(platform::AskUnavailableReason reason);

// The model's availability at that moment: the view when it can answer, else the standard answer
// with the note for its reason.
class MacAskGate {
 public:
  MacAskChoice choose(const platform::AskAvailability& availability, const kit::Localizer& texts) const;
  MacAskChoice choose(platform::AskModel& model, const kit::Localizer& texts) const;
};

// The sheet other pages present. `forceFallback`, or no model library at all, gives the standard
// answer with the fixed note and leaves the model alone; otherwise the gate decides.
struct MacAskSheet {
  bool forceFallback = false;
  bool sample = false;  // kept for the presenting page; the content does not depend on it

  MacAskChoice content(platform::AskModel& model, const kit::Localizer& texts) const;
};

}  // namespace sarn::app
