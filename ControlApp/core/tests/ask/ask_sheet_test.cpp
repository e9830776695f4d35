/*
 * Checks how the ask sheet decides between the model's view and the standard answer with a note. A
 * counting fake model supplies a fixed availability, MacAskSheet or MacAskGate turns it into a
 * choice, and the note is looked up through a localizer. The count shows whether the model was
 * consulted at all, which a forced fallback must avoid. The last test covers a separate decision,
 * whether the interface counts as English, and clears the language variables for its final step.
 */
#include <sarnvpn/ask/ask_reply.hpp>
#include <sarnvpn/ask/ask_sheet.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace sarn::app {
namespace {

using platform::AskAvailability;
using PlatformReason = platform::AskUnavailableReason;

// No tables are expected under this path, so notes come back in English, which the literal texts
// below rely on.
const kit::Localizer& englishTexts() {
  static const kit::Localizer texts("/nonexistent-strings", {"en"});
  return texts;
}

// Reports a fixed availability and counts how often it was asked.
class CountingModel final : public platform::AskModel {
 public:
  explicit CountingModel(AskAvailability a) : a_(std::move(a)) {}
  AskAvailability availability() override {
    // Counted on every call, so a second read within one decision would show up as 2.
    ++reads;
    return a_;
  }
  void prewarm(const std::string&) override {}
  std::unique_ptr<platform::AskSession> makeSession(std::vector<platform::AskTool>, std::string) override {
    // Choosing the content needs no session, so there is none to give; a test that opens one needs
    // a different fake.
    return nullptr;
  }
  int reads = 0;

 private:
  AskAvailability a_;
};

// The note for a forced fallback. Its English wording equals that of AskUnavailableReason::other,
// which is why the missing library and the other reason expect it too.
const std::string kFixedNote =
    "On-device answers need an on-device model on this computer; this is the standard answer.";

// Force wins over availability: even with no model set, a forced sheet shows the fixed note and
// not the hint to install a model.
TEST(MacAskSheet, ChoosesByForceFallbackAndAvailability) {
  struct Case {
    const char* name;
    bool forceFallback;
    AskAvailability availability;
    MacAskChoice expected;
    int reads;
  };
  const Case cases[] = {
      {"available", false, AskAvailability::yes(), {MacAskContent::view, ""}, 1},
      {"forced over an available model", true, AskAvailability::yes(), {MacAskContent::fallback, kFixedNote}, 0},
      {"forced over no model", true, AskAvailability::no(PlatformReason::modelNotSet),
       {MacAskContent::fallback, kFixedNote}, 0},
      {"no library", false, AskAvailability::no(PlatformReason::libraryMissing, "libllama.so"),
       {MacAskContent::fallback, kFixedNote}, 1},
      {"no model file set", false, AskAvailability::no(PlatformReason::modelNotSet),
       {MacAskContent::fallback,
        "Install an on-device model for answers from the on-device model; this is the standard answer."},
       1},
      {"unusable model file", false, AskAvailability::no(PlatformReason::modelUnusable, "/x.gguf"),
       {MacAskContent::fallback, "This computer cannot run the on-device model, so this is the standard answer."},
       1},
      {"other reason", false, AskAvailability::no(PlatformReason::other), {MacAskContent::fallback, kFixedNote}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so its count starts at zero.
    CountingModel model(c.availability);
    const MacAskSheet sheet{.forceFallback = c.forceFallback, .sample = true};
    EXPECT_EQ(sheet.content(model, englishTexts()), c.expected);
    // forceFallback never asks the model; otherwise it is asked once, at that moment.
    EXPECT_EQ(model.reads, c.reads);
  }
}

// Four platform reasons lead to three notes, since a missing library and "other" share one. Each
// mapping is checked directly and then through the gate.
TEST(MacAskGate, GivesTheNoteOfEachReason) {
  struct Case {
    PlatformReason platform;
    AskUnavailableReason note;
  };
  const Case cases[] = {
      {PlatformReason::modelNotSet, AskUnavailableReason::notEnabled},
      {PlatformReason::modelUnusable, AskUnavailableReason::deviceNotEligible},
      {PlatformReason::libraryMissing, AskUnavailableReason::other},
      {PlatformReason::other, AskUnavailableReason::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askUnavailableReason(c.platform), c.note);
    CountingModel model(AskAvailability::no(c.platform));
    const auto choice = MacAskGate{}.choose(model, englishTexts());
    EXPECT_EQ(choice.content, MacAskContent::fallback);
    // Compared with askUnavailableNote and not a literal, so the wording is pinned elsewhere and
    // can change without touching this test.
    EXPECT_EQ(choice.note, askUnavailableNote(c.note, englishTexts()));
  }
  CountingModel available(AskAvailability::yes());
  EXPECT_EQ(MacAskGate{}.choose(available, englishTexts()), (MacAskChoice{MacAskContent::view, ""}));
}

// The table key is a different text from the English note shown, so changing that English must not
// change the key. The model is available here, so the fallback comes from the force flag alone.
TEST(MacAskSheet, FixedNoteIsLookedUpByTheOriginalText) {
  platform::testing::TempDir dir{"sarn-ask-sheet-strings"};
  std::ofstream(dir.path() / "de.json")
      << R"({"On-device answers need macOS 26 with Apple Intelligence; this is the standard answer.": "Standardantwort."})";
  const kit::Localizer german(dir.path(), {"de"});
  CountingModel model(AskAvailability::yes());
  EXPECT_EQ(MacAskSheet{.forceFallback = true}.content(model, german).note, "Standardantwort.");
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // The value is copied before unsetenv, because the pointer from getenv may no longer be valid
    // after the variable changes.
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }
  // A copy would restore the same variable a second time, at the end of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive this object; the string literals used below
  // do.
  const char* name_;
  // Being optional, it tells an unset variable from one set to an empty text, which is put back as
  // empty.
  std::optional<std::string> old_;
};

// Only the first language decides: en-GB before de is English, while de before en-GB is not,
// although both have a table.
TEST(EnglishUI, FollowsTheFirstPreferredLanguage) {
  platform::testing::TempDir dir{"sarn-english-ui-strings"};
  std::ofstream(dir.path() / "de.json") << R"({"Done": "Fertig"})";
  std::ofstream(dir.path() / "en-GB.json") << R"({"Done": "Done"})";
  EXPECT_TRUE(usesEnglishUI(kit::Localizer(dir.path(), {"en-GB", "de"})));
  EXPECT_FALSE(usesEnglishUI(kit::Localizer(dir.path(), {"de", "en-GB"})));
  // No preferred language at all, neither given nor in the environment.
  const ScopedEnv language("LANGUAGE"), all("LC_ALL"), messages("LC_MESSAGES"), lang("LANG");
  // Stops here if a language still comes from the environment, as the check below would then no
  // longer test the case without a preference.
  ASSERT_TRUE(kit::Localizer::environmentLanguages().empty());
  EXPECT_TRUE(usesEnglishUI(kit::Localizer(dir.path(), {})));
}

}  // namespace
}  // namespace sarn::app
