// The fixed locale of the eSIM fuzz targets (no string tables: the English texts).
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

inline const sarn::app::esim::EsimLocale& fuzzLocale() {
  static const sarn::kit::Localizer text("/nonexistent", {"en"});
  static const sarn::kit::LocaleFormats formats("de_DE");
  static const sarn::app::esim::EsimLocale locale{text, formats};
  return locale;
}
