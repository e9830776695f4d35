// Whether views use their fixed English desktop wording ("Click to …") or the shared localised touch
// texts ("Tap to …"): English when the language the texts were chosen in is English.
#pragma once

#include <SarnVPNKit/localizer.hpp>

namespace sarn::app {

inline bool usesEnglishUI(const kit::Localizer& texts) {
  const std::string& language = texts.language();
  return language.empty() || language.rfind("en", 0) == 0;
}

}  // namespace sarn::app
