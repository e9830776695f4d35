/*
 * Finds a table of translated strings for the user's language and fills in the placeholders. The
 * constructor walks the preferred languages in order, tries each full tag and then its base
 * language, and keeps the first table that can be read. English can do without a table because
 * callers pass the English text along with the key. After construction the lookups only read the
 * table, and format puts the arguments in. Region names come from ICU, in the chosen language, not
 * from the table.
 */
#include <SarnVPNKit/localizer.hpp>

#include <platform/linux/bundle_info.hpp>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace sarn::kit {
namespace {

// Tables are small; anything larger is not one of ours.
constexpr std::uintmax_t kMaxTableBytes = 8u << 20;
constexpr std::size_t kMaxTagLength = 35;

// "pt_BR.UTF-8@euro" -> "pt-BR"; none for "C", "POSIX" or a text that could leave the folder.
std::optional<std::string> normalizedTag(std::string_view entry) {
  entry = entry.substr(0, entry.find('@'));
  entry = entry.substr(0, entry.find('.'));
  if (entry.empty() || entry == "C" || entry == "POSIX" || entry.size() > kMaxTagLength) return std::nullopt;
  std::string tag;
  for (char c : entry) {
    if (c == '_') c = '-';
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
    tag += c;
  }
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

// Gives nothing for a file that is absent, too large or not a JSON object, so the constructor
// moves on to its next candidate. Values that are not strings are left out, and their keys fall
// back to English.
std::optional<std::map<std::string, std::string, std::less<>>> readTable(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxTableBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, a parse error gives a discarded value, which fails the object check
  // below.
  const auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& [key, value] : doc.items())
    if (value.is_string()) table.emplace(key, value.get<std::string>());
  return table;
}

// The argument's own type decides how it is written, not the placeholder: text given for "%lld"
// goes in as text.
std::string render(const LocalizerArg& arg) {
  if (const auto* text = std::get_if<std::string>(&arg.value)) return *text;
  return std::to_string(std::get<std::int64_t>(arg.value));
}

}  // namespace

Localizer::Localizer(std::filesystem::path stringsDir, std::vector<std::string> preferred) {
  if (preferred.empty()) preferred = environmentLanguages();
  for (const auto& entry : preferred) {
    const auto tag = normalizedTag(entry);
    if (!tag) continue;
    std::vector<std::string> candidates{*tag};
    // Cut at the first dash: "pt-BR" tries "pt-BR" and then "pt", while "zh-Hant-TW" goes straight
    // to "zh".
    if (const auto dash = tag->find('-'); dash != std::string::npos) candidates.push_back(tag->substr(0, dash));
    for (const auto& candidate : candidates) {
      if (auto table = readTable(stringsDir / (candidate + ".json"))) {
        language_ = candidate;
        table_ = std::move(*table);
        return;
      }
      // English ends the search even without a table. With "en:de" and no en.json, going on would
      // pick German for someone who prefers English.
      if (candidate == "en") {
        language_ = "en";
        return;
      }
    }
  }
  // No preferred entry gave a table or reached English.
  language_ = "en";
  if (auto table = readTable(stringsDir / "en.json")) table_ = std::move(*table);
}

const Localizer& Localizer::shared() {
  static const Localizer instance(platform::linux_impl::PlistBundleInfo::defaultPath().parent_path() / "strings");
  return instance;
}

std::vector<std::string> Localizer::environmentLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view entry) {
    if (!entry.empty() && entry != "C" && entry != "POSIX") out.emplace_back(entry);
  };
  // LANGUAGE holds a list split by colons, "de:fr" for example, and goes in front of the
  // single-value variables. Empty pieces are skipped.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Each one that is set is added, not just the first, so later ones serve as fallbacks and the
  // list may hold duplicates.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name)) add(value);
  return out;
}

const std::string& Localizer::language() const { return language_; }

const std::string* Localizer::text(std::string_view key) const {
  const auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

std::string Localizer::localized(std::string_view key, std::string_view english,
                                 std::initializer_list<LocalizerArg> args) const {
  const std::string* found = text(key);
  return format(found ? std::string_view(*found) : english, args);
}

// Replaces "%@" and "%lld", with or without a position, and copies the rest. "%2$@ of %1$lld" with
// the arguments 5 and "x" gives "x of 5".
std::string Localizer::format(std::string_view fmt, std::initializer_list<LocalizerArg> args) {
  const auto* argv = args.begin();
  std::size_t next = 0;
  std::string out;
  out.reserve(fmt.size());
  for (std::size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      out += fmt[i++];
      continue;
    }
    std::string_view rest = fmt.substr(i + 1);
    if (rest.starts_with('%')) {
      out += '%';
      i += 2;
      continue;
    }
    // An optional position "N$", then the conversion "@" or "lld".
    std::optional<std::size_t> position;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::size_t used = 0;
    // A leading zero is refused so that the index below, position minus 1, cannot wrap around. The
    // limit of four digits keeps stoul in range.
    if (digits > 0 && digits < rest.size() && rest[digits] == '$' && rest[0] != '0') {
      position = static_cast<std::size_t>(std::stoul(std::string(rest.substr(0, digits))));
      used = digits + 1;
    }
    const std::string_view conversion = rest.substr(used);
    std::size_t length = 0;
    if (conversion.starts_with('@')) length = 1;
    else if (conversion.starts_with("lld")) length = 3;
    // A "%" that starts no known conversion is plain text: in "50% off" it is copied and the scan
    // goes on at the space.
    if (length == 0) {
      out += '%';
      ++i;
      continue;
    }
    // Only placeholders without a position advance the counter, so in "%2$@ %@" the second one
    // takes the first argument.
    const std::size_t index = position ? *position - 1 : next++;
    // A placeholder without a matching argument stays in the text as written, and argv is not read
    // past its end.
    if (index < args.size()) out += render(argv[index]);
    else out.append(fmt.substr(i, 1 + used + length));
    // Skips the percent sign, the position and the conversion: 1 + 3 + 3 = 7 characters for
    // "%12$lld".
    i += 1 + used + length;
  }
  return out;
}

std::string Localizer::regionName(std::string_view countryCode) const {
  // A code without a known name is shown as the code itself, in capitals.
  if (auto name = knownRegionName(countryCode)) return std::move(*name);
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(countryCode.data(), static_cast<std::int32_t>(countryCode.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper;
}

std::optional<std::string> Localizer::knownRegionName(std::string_view countryCode) const {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(countryCode.data(), static_cast<std::int32_t>(countryCode.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  // Only region subtags go to ICU: two letters or three digits.
  auto all = [&](std::size_t size, char lo, char hi) {
    return upper.size() == size && std::all_of(upper.begin(), upper.end(), [&](char c) { return c >= lo && c <= hi; });
  };
  if (!all(2, 'A', 'Z') && !all(3, '0', '9')) return std::nullopt;
  // Tags are stored with dashes, while ICU locale ids use underscores.
  std::string display = language_;
  for (char& c : display)
    if (c == '-') c = '_';
  icu::UnicodeString name;
  icu::Locale("", upper.c_str()).getDisplayCountry(icu::Locale(display.c_str()), name);
  std::string out;
  name.toUTF8String(out);
  // ICU hands back the code when it has no name for the region, so that counts as unknown.
  if (out.empty() || out == upper) return std::nullopt;
  return out;
}

}  // namespace sarn::kit
