// Two pinned languages for the eSIM tests: American English (the texts' own wording) and German
// with a small table of its own, so translated texts and region names show through.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <platform/testing/temp_dir.hpp>

#include <fstream>

namespace sarn::app::esim::testing {

struct TestLocales {
  platform::testing::TempDir dir{"sarn-esim-strings"};
  bool written = [this] {
    std::ofstream(dir.path() / "de.json") << R"({
      "Unlimited": "Unbegrenzt", "%lld days": "%lld Tage", "1 day": "1 Tag", "Europe": "Europa",
      "%@/day": "%@/Tag", "Middle East": "Naher Osten"})";
    return true;
  }();
  kit::Localizer enText{dir.path(), {"en"}};
  kit::Localizer deText{dir.path(), {"de"}};
  kit::LocaleFormats enFormats{"en_US"};
  kit::LocaleFormats deFormats{"de_DE"};
  EsimLocale en{enText, enFormats};
  EsimLocale de{deText, deFormats};
};

}  // namespace sarn::app::esim::testing
