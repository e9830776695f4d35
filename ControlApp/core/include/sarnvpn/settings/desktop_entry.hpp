// DesktopEntry: the keys of a desktop entry's [Desktop Entry] group, as the login item and the
// firewall's app names read them. Keys only: nothing of an entry is run. An entry is read from a
// regular file of at most 64 KiB, never through a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class DesktopEntry {
 public:
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // Reads the [Desktop Entry] group; lines outside it, comments, lines without "=" and lines with
  // a NUL byte are skipped; of a key given twice the first counts.
  static DesktopEntry parse(std::string_view text);
  // None when the file is missing, a link, not a regular file, larger than kMaxBytes or unreadable.
  static std::optional<DesktopEntry> read(const std::filesystem::path& file);

  // A string value with its escapes (\s, \n, \t, \r, \\) resolved.
  std::optional<std::string> value(std::string_view key) const;
  // `key[<language>]` for the language ("pt-BR" tries "pt_BR", then "pt"), else `key`.
  std::optional<std::string> localized(std::string_view key, std::string_view language) const;
  bool isTrue(std::string_view key) const;
  bool hidden() const { return isTrue("Hidden"); }
  // Whether an autostart entry starts its program: neither Hidden=true nor
  // X-GNOME-Autostart-enabled=false.
  bool autostartEnabled() const;
  // The program of Exec: its first argument with the quoting resolved; none when there is none.
  std::optional<std::string> execProgram() const;

  // One Exec argument: quoted when it holds a reserved character, "%" doubled, then escaped as
  // every string value is.
  static std::string execArgument(std::string_view argument);
  // A string value: backslash, line breaks and tabs escaped, a leading blank as "\s".
  static std::string escapeString(std::string_view value);

 private:
  std::map<std::string, std::string, std::less<>> raw_;
};

}  // namespace sarn::app
