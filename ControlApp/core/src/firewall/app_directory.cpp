/*
 * Finds names and icons for desktop applications on a system with XDG desktop entries. The
 * constructor turns environment variables into an ordered list of application folders and a
 * program search path, which the later lookups share. A lookup by application id opens entries on
 * each call and stops at the first folder that has a readable one. A lookup by executable path
 * answers from an index that the first valid request builds under a mutex. Text from entries
 * passes through displayName or iconReference before it is handed out.
 */
#include <sarnvpn/firewall/app_directory.hpp>

#include <sarnvpn/settings/desktop_entry.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace sarn::app {
namespace {

constexpr std::size_t kMaxNameBytes = 256;

// An embedded NUL is refused because a string_view can carry one, while the C calls that take the
// path later would stop reading at it.
bool absoluteClean(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Empty and relative pieces are dropped: "/usr/bin::bin:/opt" gives /usr/bin and /opt.
std::vector<std::filesystem::path> splitPath(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto piece = list.substr(0, colon);
    if (absoluteClean(piece)) out.emplace_back(piece);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return out;
}

// A Flatpak installation holds its exported entries as links into itself: the folder's path up
// to its "exports" component.
std::optional<std::filesystem::path> flatpakInstallation(const std::filesystem::path& folder) {
  // For /var/lib/flatpak/exports/share/applications the prefix has grown to /var/lib/flatpak when
  // "exports" is met, and that is returned.
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    if (part == "exports" && !prefix.empty()) return prefix;
    prefix /= part;
  }
  return std::nullopt;
}

// Compares whole components, so /a/bc is not within /a/b, while a path equal to the root is. The
// test is purely textual: both arguments must be canonical, or ".." and links would defeat it.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

}  // namespace

// The id is appended to a folder to form a file name. With no slash and no leading dot allowed, it
// stays a single component and cannot lead out of that folder.
bool isLookupName(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// Accepts an absolute path of up to 4096 bytes unchanged, or a theme icon name of up to 255. A
// relative path such as icons/a.png fails because the slash is not among the name characters.
std::optional<std::string> iconReference(std::string_view value) {
  if (value.empty() || value.size() > 4096 || value.find('\0') != std::string_view::npos) return std::nullopt;
  if (value.front() == '/') return std::string(value);
  if (value.front() == '.' || value.size() > 255) return std::nullopt;
  const bool themeName = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
  return themeName ? std::optional(std::string(value)) : std::nullopt;
}

// Control bytes become spaces before trimming, so a name made only of them counts as blank and
// gives nullopt.
std::optional<std::string> displayName(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (out.size() > kMaxNameBytes) {
    // If the byte at 256 continues a two-byte character, cut steps back to 255, the lead byte, and
    // the whole character is dropped.
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
  }
  return out;
}

// The order of folders_ is the order of precedence: the user's data folder comes first, then the
// system ones, then the Flatpak exports.
XdgAppDirectory::XdgAppDirectory(const Environment& environment, std::string language) : language_(std::move(language)) {
  std::vector<std::filesystem::path> data;
  const auto home = environment("HOME");
  if (auto d = environment("XDG_DATA_HOME"); d && absoluteClean(*d)) data.emplace_back(*d);
  else if (home && absoluteClean(*home)) data.push_back(std::filesystem::path(*home) / ".local/share");
  const auto dirs = environment("XDG_DATA_DIRS");
  auto system = splitPath(dirs && !dirs->empty() ? *dirs : "/usr/local/share:/usr/share");
  data.insert(data.end(), system.begin(), system.end());
  // Flatpak's exports, also when the session did not add them to XDG_DATA_DIRS.
  if (!data.empty()) data.push_back(data.front() / "flatpak/exports/share");
  data.emplace_back("/var/lib/flatpak/exports/share");
  for (const auto& d : data) {
    // Normalising first lets the search recognise one folder spelled in two ways, such as
    // /usr/share and /usr//share. The earlier position is kept.
    auto folder = (d / "applications").lexically_normal();
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(std::move(folder));
  }
  if (auto p = environment("PATH")) searchPath_ = splitPath(*p);
}

// A regular file is read directly. A link is followed only in a Flatpak export folder, and only
// when its target lies inside that same installation.
std::optional<DesktopEntry> XdgAppDirectory::readEntry(const std::filesystem::path& folder,
                                                       const std::filesystem::path& file) const {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return DesktopEntry::read(file);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  const auto installation = flatpakInstallation(folder);
  if (!installation) return std::nullopt;
  std::error_code ec;
  // Both calls share ec, and success of the second clears an error of the first. The target is
  // then an empty path, which within() rejects.
  const auto target = std::filesystem::canonical(file, ec);
  const auto root = std::filesystem::canonical(*installation, ec);
  if (ec || !within(target, root)) return std::nullopt;
  return DesktopEntry::read(target);  // canonical: no link left to follow
}

std::optional<XdgAppDirectory::Identity> XdgAppDirectory::application(std::string_view id) {
  if (!isLookupName(id)) return std::nullopt;
  const std::string fileName = std::string(id) + ".desktop";
  for (const auto& folder : folders_) {
    auto entry = readEntry(folder, folder / fileName);
    if (!entry) continue;
    // A hidden entry counts as deleted: later folders are not looked at either.
    if (entry->hidden()) return std::nullopt;
    Identity identity;
    auto name = entry->localized("Name", language_);
    // A missing or blank name falls back to the id, so the returned name is not empty.
    identity.name = (name ? displayName(*name) : std::nullopt).value_or(std::string(id));
    if (auto icon = entry->value("Icon")) identity.icon = iconReference(*icon);
    return identity;
  }
  return std::nullopt;
}

// An absolute path comes back without a check that it exists; only a bare name is searched for in
// the PATH folders, in order.
std::optional<std::string> XdgAppDirectory::resolveProgram(std::string_view program) const {
  if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
  if (program.front() == '/') return std::string(program);
  if (program.find('/') != std::string_view::npos) return std::nullopt;  // relative to nothing known
  for (const auto& dir : searchPath_) {
    const auto candidate = dir / program;
    struct stat st {};
    // A directory can carry the execute bit too, hence the test for a regular file. stat follows
    // links, so a linked program is accepted.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

// Must run with mutex_ held, as it writes the map and the flag that iconForExecutable reads.
void XdgAppDirectory::buildIndex() {
  indexed_ = true;
  for (const auto& folder : folders_) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::none, ec);
    std::size_t seen = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // The limit counts every directory item, not just .desktop files, so it also bounds the walk
      // through a folder full of other files.
      if (++seen > kMaxEntriesPerFolder) break;
      const auto& file = it->path();
      if (file.extension() != ".desktop") continue;
      auto entry = readEntry(folder, file);
      // Flatpak apps start through the flatpak program; the filter names them by their app id.
      if (!entry || entry->hidden() || entry->value("X-Flatpak")) continue;
      const auto iconText = entry->value("Icon");
      auto icon = iconText ? iconReference(*iconText) : std::nullopt;
      if (!icon) continue;
      for (const auto& program : {entry->value("TryExec"), entry->execProgram()}) {
        if (!program) continue;
        const auto resolved = resolveProgram(*program);
        if (!resolved) continue;
        // emplace leaves an existing key alone, so the entry from the folder with higher
        // precedence keeps the icon.
        iconByProgram_.emplace(*resolved, *icon);
        // The filter names a program by the file it runs, links resolved.
        std::error_code cec;
        const auto real = std::filesystem::canonical(*resolved, cec);
        if (!cec) iconByProgram_.emplace(real.string(), *icon);
      }
    }
  }
}

std::optional<std::string> XdgAppDirectory::iconForExecutable(std::string_view executable) {
  if (!absoluteClean(executable)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!indexed_) buildIndex();
  const auto it = iconByProgram_.find(executable);
  if (it == iconByProgram_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sarn::app
