// The Localizer over real table files: which language is chosen, lookups with the English
// fallback, the format placeholders, and region names from ICU.
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace {

using sarn::kit::Localizer;
using sarn::platform::testing::TempDir;

// The temporary stream is flushed and closed at the end of the statement, so a Localizer built on
// the next line reads the whole text. A file that is already there is replaced.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// Sets (or, with none, unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  // An empty optional removes the variable, which is not the same as setting it to an empty text.
  // The environment belongs to the whole process, so no other thread may read or change it
  // meanwhile.
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied at once because the pointer from getenv may no longer be valid
      // after setenv or unsetenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A variable that was not set before is removed again instead of being left behind empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each test gets its own fixture object and so its own folder. There is no en.json in it, so
// English texts come from the caller unless a test writes that table.
class LocalizerTables : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir / "de.json", R"({"greeting":"Hallo %@","count":"%lld Verbindungen","number":7})");
    // Table files are named with a hyphen, while POSIX ids have an underscore. The Localizer has
    // to turn pt_BR into pt-BR to find this one.
    write(dir / "pt-BR.json", R"({"greeting":"Olá %@"})");
    write(dir / "fr.json", R"({"greeting":"Bonjour)");  // not JSON: no table
    write(dir / "es.json", R"(["greeting"])");            // not an object: no table
  }
  TempDir dir{"sarn-localizer"};
};

// For each preferred id the codeset and modifier are dropped, then the full tag is tried and after
// it the bare language: de_DE.UTF-8 finds no de-DE table but does find de. Another region is no
// substitute, so pt_PT does not take pt-BR. Ids with a path in them, "C", "POSIX" and empty ones
// are passed over, as are fr and es, whose files hold no usable table.
TEST_F(LocalizerTables, ChoosesTheFirstPreferredLanguageWithATable) {
  struct Case {
    std::vector<std::string> preferred;
    std::string want;
  } cases[] = {
      {{"de_DE.UTF-8"}, "de"},
      {{"de"}, "de"},
      {{"pt_BR"}, "pt-BR"},
      {{"pt-BR@x"}, "pt-BR"},
      {{"pt_PT"}, "en"},       // neither pt-PT nor pt has a table
      {{"fr", "es", "de"}, "de"},
      {{"en_GB", "de"}, "en"},  // English is always there
      {{"../de", "/tmp/de", "de"}, "de"},
      {{"C", "POSIX", "", "de"}, "de"},
      {{"it"}, "en"},
  };
  for (const auto& c : cases) {
    const Localizer l(dir.path(), c.preferred);
    EXPECT_EQ(l.language(), c.want) << ::testing::PrintToString(c.preferred);
  }
}

// The second argument is the English text with its placeholders. It is used when the chosen table
// has no text for the key, and the arguments are filled in the same way in both cases.
TEST_F(LocalizerTables, LooksUpTheChosenTableElseTheEnglishText) {
  const Localizer de(dir.path(), {"de"});
  EXPECT_EQ(de.localized("greeting", "Hello %@", {"Ada"}), "Hallo Ada");
  EXPECT_EQ(de.localized("count", "%lld connections", {12}), "12 Verbindungen");
  EXPECT_EQ(de.localized("missing", "Hello %@", {"Ada"}), "Hello Ada");
  EXPECT_EQ(de.localized("number", "Seven"), "Seven");  // a value that is not a text is no entry
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(de.text("greeting"), nullptr);
  EXPECT_EQ(*de.text("greeting"), "Hallo %@");
  EXPECT_EQ(de.text("number"), nullptr);

  // Italian has no table, so the language is English. Without an en.json there is nothing to look
  // up: text() gives null and localized() uses the caller's text.
  const Localizer it(dir.path(), {"it"});
  EXPECT_EQ(it.localized("greeting", "Hello %@", {"Ada"}), "Hello Ada");
  EXPECT_EQ(it.text("greeting"), nullptr);
}

// An English table goes before the text in the call, hence "Hi" and not "Hello". This holds when
// English was asked for and when it is only the fallback for Italian.
TEST_F(LocalizerTables, EnglishTableIsUsedWhenPresent) {
  write(dir / "en.json", R"({"greeting":"Hi %@"})");
  EXPECT_EQ(Localizer(dir.path(), {"it"}).localized("greeting", "Hello %@", {"Ada"}), "Hi Ada");
  EXPECT_EQ(Localizer(dir.path(), {"en_US"}).localized("greeting", "Hello %@", {"Ada"}), "Hi Ada");
}

TEST_F(LocalizerTables, PreferredLanguagesFromTheEnvironment) {
  {
    // Four rules meet here: the empty entry between the two colons is dropped, an empty LC_ALL
    // counts as unset, "C" adds no language, and LANG follows after the LANGUAGE list. "xx" has no
    // table, so the choice falls on de.
    ScopedEnv env({{"LANGUAGE", "xx::de"}, {"LC_ALL", ""}, {"LC_MESSAGES", "C"}, {"LANG", "pt_BR.UTF-8"}});
    EXPECT_EQ(Localizer::environmentLanguages(), (std::vector<std::string>{"xx", "de", "pt_BR.UTF-8"}));
    EXPECT_EQ(Localizer(dir.path()).language(), "de");
  }
  {
    // LC_MESSAGES goes before LANG, so Portuguese wins although there is a German table too.
    ScopedEnv env({{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}});
    EXPECT_EQ(Localizer(dir.path()).language(), "pt-BR");
  }
  {
    ScopedEnv env({{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}});
    EXPECT_TRUE(Localizer::environmentLanguages().empty());
    EXPECT_EQ(Localizer(dir.path()).language(), "en");
  }
}

// The same object comes back from each call to shared(), so the environment must be in place
// before the first call in this process.
TEST(LocalizerShared, ReadsTheStringsFolderBesideTheBundle) {
  TempDir dir("sarn-localizer");
  std::filesystem::create_directory(dir / "strings");
  write(dir / "strings" / "de.json", R"({"k":"Wert"})");
  // Info.plist itself is not created. Only its folder matters, since the tables are looked for in
  // "strings" beside it.
  ScopedEnv env({{"SARNVPN_INFO_PLIST", (dir / "Info.plist").string()}, {"LANGUAGE", "de"}});
  const Localizer& shared = Localizer::shared();
  EXPECT_EQ(&shared, &Localizer::shared());
  EXPECT_EQ(shared.language(), "de");
  EXPECT_EQ(shared.localized("k", "value"), "Wert");
}

// Positions count from 1, so %0$@ is no placeholder and stays, as do %d, %s and a lone percent
// sign. A position beyond the arguments also stays as written. The argument decides how it is
// printed, not the placeholder: a number fits %@ and a text fits %lld.
TEST(LocalizerFormat, FillsPlaceholders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Localizer::format("%@ blocked %@", {"App", "host.test"}), "App blocked host.test"},
      {Localizer::format("%2$@ before %1$@", {"one", "two"}), "two before one"},
      {Localizer::format("%lld connections", {-3}), "-3 connections"},
      {Localizer::format("%1$lld of %2$lld", {1, INT64_MAX}), "1 of 9223372036854775807"},
      {Localizer::format("100%% sure", {}), "100% sure"},
      {Localizer::format("%@ and %@", {"only"}), "only and %@"},  // a missing argument leaves its placeholder
      {Localizer::format("%@", {42}), "42"},
      {Localizer::format("%lld", {"text"}), "text"},
      {Localizer::format("%d %s %0$@ 50% %", {"x"}), "%d %s %0$@ 50% %"},
      {Localizer::format("%3$@", {"a", "b"}), "%3$@"},
      {Localizer::format("%@%@", {"a", "b"}), "ab"},
      {Localizer::format("%99999$@", {"a"}), "%99999$@"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// regionName always has something to show: ICU's name in the chosen language, else the code in
// upper case. Upper-casing is not limited to ASCII, so the bytes C3 A9 of é become C3 89, É.
TEST(LocalizerRegions, NamesFromICUInTheChosenLanguage) {
  TempDir dir("sarn-localizer");
  write(dir / "de.json", "{}");
  const Localizer en(dir.path(), {"en"});
  const Localizer de(dir.path(), {"de"});
  struct Case {
    const Localizer& l;
    std::string code, want;
  } cases[] = {
      {en, "DE", "Germany"},
      {en, "de", "Germany"},
      {de, "DE", "Deutschland"},
      {de, "nl", "Niederlande"},
      {en, "419", "Latin America"},
      // Codes ICU cannot name come back upper-cased.
      {en, "qq", "QQ"},
      {en, "d", "D"},
      {en, "deu", "DEU"},
      {en, "", ""},
      {en, "d-", "D-"},
      {de, "\xC3\xA9x", "\xC3\x89X"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.l.regionName(c.code), c.want) << c.code;
}

// These are codes for which regionName would give back the code itself. knownRegionName lets a
// caller tell that apart from a real name.
TEST_F(LocalizerTables, KnownRegionNameIsNoneWhereICUOnlyEchoesTheCode) {
  const Localizer en(dir.path(), {"en"});
  const Localizer de(dir.path(), {"de"});
  EXPECT_EQ(en.knownRegionName("FR"), "France");
  EXPECT_EQ(de.knownRegionName("FR"), "Frankreich");
  for (const char* code : {"XX", "QQ", "", "GBR", "F1", "d-"}) EXPECT_EQ(en.knownRegionName(code), std::nullopt) << code;
}

// Numbers and money against ICU's own output for each locale.
TEST(LocaleFormats, CurrencyDecimalAndGroupedTextsFollowTheLocale) {
  using sarn::kit::LocaleFormats;
  using F = LocaleFormats::Fraction;
  const LocaleFormats en("en_US.UTF-8"), de("de_DE");
  EXPECT_EQ(en.locale(), "en_US");
  EXPECT_EQ(en.currency(500, F::none), "$5");
  EXPECT_EQ(en.currency(599, F::fixed2), "$5.99");
  EXPECT_EQ(en.currency(500, F::currencyDefault), "$5.00");
  EXPECT_EQ(en.currency(-150, F::fixed2), "-$1.50");
  EXPECT_EQ(de.currency(599, F::fixed2), "5,99\u00a0$");
  // 1234.56 is rounded to 1235 and then grouped, with a no-break space before the sign.
  EXPECT_EQ(de.currency(123456, F::none), "1.235\u00a0$");
  EXPECT_EQ(en.decimal(1.25, 0, 1), "1.2");  // half-even, ICU's default
  EXPECT_EQ(en.decimal(1536.0, 0, 1), "1,536");
  EXPECT_EQ(de.decimal(1.5, 0, 1), "1,5");
  EXPECT_EQ(en.decimal(3.0, 1, 1), "3.0");
  EXPECT_EQ(en.grouped(1024), "1,024");
  EXPECT_EQ(de.grouped(1024), "1.024");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 alone does
  // not fit the signed type, and the minus sign would be applied only afterwards.
  EXPECT_EQ(de.grouped(-9223372036854775807 - 1), "-9.223.372.036.854.775.808");
}

}  // namespace
