/*
 * Reads and writes the key=value format of desktop entry files. parse() stores the values of the
 * main section in raw_ with their escapes intact, and value() resolves them on the way out, while
 * the boolean checks compare the raw text. execArgument() and escapeString() produce text for
 * writing. Exec has two layers, string escapes outside and command quoting inside, so the order in
 * which they are applied or undone matters.
 */
#include <sarnvpn/settings/desktop_entry.hpp>

#include <runtime/unique_fd.hpp>
#include <runtime/fd_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sarn::app {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The carriage return is cut at the end only, which handles files with CRLF line ends.
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash as the last character has nothing to escape and is kept.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:  // not an escape of the format: kept as written
        out += '\\';
        out += raw[i];
    }
  }
  return out;
}

}  // namespace

DesktopEntry DesktopEntry::parse(std::string_view text) {
  DesktopEntry entry;
  bool inEntry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.find('\0') != std::string_view::npos) continue;
    if (line.front() == '[') {
      // Any other header switches this off again, so keys of action groups do not mix with those
      // of the main entry.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace does not overwrite, so the first of several equal keys wins.
    entry.raw_.emplace(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in an applications folder must not hold the reader.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the one that is
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxBytes))
    return std::nullopt;
  // The spare byte tells a file of exactly kMaxBytes, which is accepted, from a longer one.
  std::string text(kMaxBytes + 1, '\0');
  int error = 0;
  const std::size_t got = sarn::rt::readFull(fd.get(), text.data(), text.size(), error);
  if (error) return std::nullopt;
  if (got > kMaxBytes) return std::nullopt;  // grew while being read
  text.resize(got);
  return parse(text);
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
  const auto it = raw_.find(key);
  if (it == raw_.end()) return std::nullopt;
  return unescape(it->second);
}

// Goes from the most specific locale to the plain key: "de-AT" tries key[de_AT], then key[de],
// then key. With "sr_RS@latin" the part after @ is dropped first.
std::optional<std::string> DesktopEntry::localized(std::string_view key, std::string_view language) const {
  std::string locale(language);
  for (auto& c : locale)
    if (c == '-') c = '_';
  for (;;) {
    if (locale.empty()) break;
    if (auto v = value(std::string(key) + "[" + locale + "]")) return v;
    const auto cut = locale.find_last_of("_@.");
    if (cut == std::string::npos) break;
    locale.resize(cut);
  }
  return value(key);
}

bool DesktopEntry::isTrue(std::string_view key) const {
  const auto it = raw_.find(key);
  return it != raw_.end() && it->second == "true";
}

// A missing key counts as enabled; only the exact text "false" turns the entry off.
bool DesktopEntry::autostartEnabled() const {
  const auto it = raw_.find("X-GNOME-Autostart-enabled");
  return !hidden() && !(it != raw_.end() && it->second == "false");
}

// value() has already resolved the string escapes, so only the quoting is left to undo. From
// "/opt/my app/run" in double quotes, followed by %U, the result is /opt/my app/run.
std::optional<std::string> DesktopEntry::execProgram() const {
  const auto exec = value("Exec");
  if (!exec) return std::nullopt;
  std::string_view s = *exec;
  const auto start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  s.remove_prefix(start);
  std::string word;
  if (s.front() == '"') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"') return word.empty() ? std::nullopt : std::optional(word);
      // The character after a backslash is taken literally, so an escaped quote does not end the
      // word.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      word += s[i];
    }
    return std::nullopt;  // no closing quote: not a valid command line
  }
  word = std::string(s.substr(0, s.find_first_of(" \t")));
  if (word.front() == '%') return std::nullopt;  // a field code is no program
  return word;
}

// Quotes first, then doubles each percent sign, which would otherwise start a field code, and
// escapes for the file last, because a reader undoes that layer first. Thus a$b becomes "a\$b" in
// quotes and is written as "a\\$b", and 100% is written as 100%%.
std::string DesktopEntry::execArgument(std::string_view argument) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(reserved) == std::string_view::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string fieldSafe;
  for (char c : quoted) {
    fieldSafe += c;
    if (c == '%') fieldSafe += '%';
  }
  return escapeString(fieldSafe);
}

std::string DesktopEntry::escapeString(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A leading blank would be trimmed when the entry is read, so the first one is written as
      // \s.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sarn::app
