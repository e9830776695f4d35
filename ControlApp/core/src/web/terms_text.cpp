/*
 * Builds the complete text of the terms screen for a given app name. The title, the button and the
 * date are looked up in the localizer, while the sections and the footnote are fixed English
 * whatever the language.
 */
#include <sarnvpn/web/terms_text.hpp>

namespace sarn::app {
namespace {
constexpr const char* kLicenceURL = "https://www.apple.com/legal/internet-services/itunes/dev/stdeula/";
}

TermsText TermsText::make(const std::string& displayName, const kit::Localizer& texts) {
  TermsText t;
  // The English text serves as both key and fallback, so changing the wording also changes the key
  // that translations are found by.
  t.title = texts.localized("Terms of Use", "Terms of Use");
  t.done = texts.localized("Done", "Done");
  t.effectiveDate = texts.localized("Effective date: 27 August 2026", "Effective date: 27 August 2026");
  // The name goes in by concatenation, never through a format: it is shown exactly as it reads.
  t.sections = {
      {"Agreement", "By downloading or using " + displayName + ", you agree to these terms. " +
                        "If you do not agree, do not use the app."},
      {"What the app does",
       displayName + " routes your internet traffic through an encrypted connection to a server we run, so the "
                     "network you are on cannot read it. We keep no record of the sites you visit."},
      {"Acceptable use",
       "Do not use the app to break the law of a country you are actually subject to, to attack or disrupt other "
       "systems, or to send bulk unsolicited messages. We may end access that is used this way."},
      {"No warranty",
       "The app is provided as is. Connectivity depends on networks outside our control, and we do not guarantee "
       "that the service is available at all times or in all places."},
      {"Changes",
       "We may update these terms. If you keep using the app after an update, you accept the revised terms."},
  };
  // The std::string is needed because two character pointers cannot be added with +.
  t.footnote = std::string("Apple's standard licence terms also apply: ") + kLicenceURL;
  return t;
}

}  // namespace sarn::app
