// The user's language as the eSIM records and texts need it: translated texts and region names from
// the kit's Localizer, numbers and money from LocaleFormats. Decoders take it, so the same reply
// decoded under two languages gives two names and tests pin the locale.
#pragma once

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace sarn::app::esim {

// Held by value: it only refers to the Localizer and LocaleFormats, which outlive it.
struct EsimLocale {
  const kit::Localizer& localizer;
  const kit::LocaleFormats& formats;

  static EsimLocale current() { return {kit::Localizer::shared(), kit::LocaleFormats::shared()}; }

  std::string text(std::string_view english, std::initializer_list<kit::LocalizerArg> args = {}) const {
    return localizer.localized(english, english, args);
  }
  // A text whose original names the phone the app ran on: translations stay keyed by the original,
  // the English text names this computer or the user's phone.
  std::string keyed(std::string_view key, std::string_view english,
                    std::initializer_list<kit::LocalizerArg> args = {}) const {
    return localizer.localized(key, english, args);
  }
};

}  // namespace sarn::app::esim
