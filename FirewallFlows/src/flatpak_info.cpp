/*
 * Finds the application id in key-file text and gives it only when well formed. flatpakAppId walks
 * the lines, remembers whether it is inside the right group and keeps the last name; validAppId
 * judges that name once the text is used up. The work is done on views into the caller's text, and
 * only an accepted id is copied.
 */
#include <FirewallFlows/flatpak_info.hpp>

namespace sarn::flows {
namespace {

std::string_view trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// "org.example.App" has three elements and passes; "org.example" has two and fails, as does
// "org.7zip.App" for its leading digit.
bool validAppId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  int elements = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = id.find('.', start);
    const auto element = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must precede element[0]: a trailing dot leaves start at the end, where substr
    // gives an empty view.
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (const char c : element) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    ++elements;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return elements >= 3;
}

}  // namespace

std::optional<std::string> flatpakAppId(std::string_view keyFile) {
  bool inApplication = false;
  std::optional<std::string_view> name;
  while (!keyFile.empty()) {
    const auto end = keyFile.find('\n');
    const std::string_view line = trim(keyFile.substr(0, end));
    keyFile.remove_prefix(end == std::string_view::npos ? keyFile.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // As in the key-file format, a later key of the same name wins.
    if (trim(line.substr(0, eq)) == "name") name = trim(line.substr(eq + 1));
  }
  // Only the last name counts, so a malformed one gives none even after a valid one.
  if (!name || !validAppId(*name)) return std::nullopt;
  return std::string(*name);
}

}  // namespace sarn::flows
