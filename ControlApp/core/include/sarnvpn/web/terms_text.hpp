// TermsText: the terms of use as the app shows them, built in; only the product name is filled in.
#pragma once

#include <SarnVPNKit/localizer.hpp>

#include <string>
#include <vector>

namespace sarn::app {

struct TermsText {
  struct Section {
    std::string heading;
    std::string body;
  };

  std::string title;          // "Terms of Use"
  std::string done;           // "Done"
  std::string effectiveDate;  // "Effective date: 27 August 2026"
  std::vector<Section> sections;  // five, never translated
  std::string footnote;       // the closing line, the page's only selectable text

  static TermsText make(const std::string& displayName, const kit::Localizer& texts);
};

}  // namespace sarn::app
