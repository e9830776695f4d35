// The pinned language of the eSIM benches: American English, no translation tables.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

namespace sarn::app::esim::bench {

inline const EsimLocale& locale() {
  static const kit::Localizer text("/nonexistent", {"en"});
  static const kit::LocaleFormats formats("en_US");
  static const EsimLocale l{text, formats};
  return l;
}

}  // namespace sarn::app::esim::bench
