// Localizer: the program's texts in the user's language. One JSON table per language (key to text,
// the English text being the fallback) and ICU for region names. No Qt: daemons, the command-line
// tool and the app use the same one.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::kit {

// One argument of a localized format: a text or a 64-bit integer.
struct LocalizerArg {
  std::variant<std::string, std::int64_t> value;

  LocalizerArg(std::string_view text) : value(std::string(text)) {}
  LocalizerArg(const std::string& text) : value(text) {}
  LocalizerArg(const char* text) : value(std::string(text ? text : "")) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  LocalizerArg(I number) : value(static_cast<std::int64_t>(number)) {}
};

class Localizer {
 public:
  // Tables are <stringsDir>/<lang>.json (stringsDir: "strings" beside the bundle's Info.plist);
  // preferred languages in order (empty: LANGUAGE, LC_ALL, LC_MESSAGES, LANG); the first with a
  // table is chosen, else "en". A preferred entry may carry a region, codeset or modifier
  // ("pt_BR.UTF-8@euro"): the table of the full tag ("pt-BR.json") is tried before the language's
  // ("pt.json"). English always counts as present, its texts being the fallbacks themselves.
  explicit Localizer(std::filesystem::path stringsDir, std::vector<std::string> preferred = {});
  static const Localizer& shared();  // the process's one, on the installed bundle

  const std::string& language() const;  // chosen language code, e.g. "en"
  // key's text in the chosen language, else `english`; fills "%@", "%1$@", "%2$@", "%lld" from args.
  std::string localized(std::string_view key, std::string_view english,
                        std::initializer_list<LocalizerArg> args = {}) const;
  std::string regionName(std::string_view countryCode) const;  // ICU; unknown: upper-cased code
  // ICU's name of a region code; none when ICU has no name of its own for it.
  std::optional<std::string> knownRegionName(std::string_view countryCode) const;

  // The chosen table's text for `key`, unformatted; null when the table has none.
  const std::string* text(std::string_view key) const;
  // Fills a format's "%@", "%lld" (next argument), "%N$@", "%N$lld" (argument N) and "%%". A text
  // argument under "%lld" or a number under "%@" is written as it is; a placeholder without its
  // argument, or one not listed here, stays as written.
  static std::string format(std::string_view format, std::initializer_list<LocalizerArg> args);
  // The environment's preferred language entries, in order ("C" and "POSIX" left out).
  static std::vector<std::string> environmentLanguages();

 private:
  std::string language_;
  std::map<std::string, std::string, std::less<>> table_;
};

}  // namespace sarn::kit
