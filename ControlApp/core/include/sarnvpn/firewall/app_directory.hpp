// AppDirectory: the names and icons of the installed apps, as the firewall shows the apps it
// logged. On Linux they come from the XDG desktop entries (Flatpak exports included). Icons leave
// as icon theme names or absolute file paths.
#pragma once

#include <sarnvpn/settings/desktop_entry.hpp>
#include <sarnvpn/shell/app_services.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class AppDirectory {
 public:
  using Identity = MacFirewall::AppIdentity;
  virtual ~AppDirectory() = default;
  // The app whose desktop entry is "<id>.desktop": its name (localised, else its plain Name,
  // else the id) and icon. None when there is no such entry or `id` is no lookup name.
  virtual std::optional<Identity> application(std::string_view id) = 0;
  // The icon of the desktop entry that starts the program at `executable` (an absolute path).
  virtual std::optional<std::string> iconForExecutable(std::string_view executable) = 0;
};

// An id may become a file name only when made of [A-Za-z0-9._-] and not starting with ".".
bool isLookupName(std::string_view id);
// What may leave as an icon: an absolute path, or a theme name of [A-Za-z0-9._+-]; else none.
std::optional<std::string> iconReference(std::string_view value);
// A name from outside, fit to show on one line: control characters as blanks, trimmed, at most
// 256 bytes (cut at a character boundary); none when nothing is left.
std::optional<std::string> displayName(std::string_view text);

// The desktop entries in $XDG_DATA_HOME/applications and each $XDG_DATA_DIRS/applications.
// An entry that is a link is read only inside a Flatpak installation's exports (where every
// entry is one) and only when its target stays inside that installation. The executables'
// index is built once, at the first icon lookup.
class XdgAppDirectory final : public AppDirectory {
 public:
  using Environment = std::function<std::optional<std::string>(std::string_view)>;
  static constexpr std::size_t kMaxEntriesPerFolder = 4096;

  // `language`: the interface's, for Name[<language>].
  XdgAppDirectory(const Environment& environment, std::string language);

  std::optional<Identity> application(std::string_view id) override;
  std::optional<std::string> iconForExecutable(std::string_view executable) override;

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  std::optional<DesktopEntry> readEntry(const std::filesystem::path& folder, const std::filesystem::path& file) const;
  std::optional<std::string> resolveProgram(std::string_view program) const;
  void buildIndex();

  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> searchPath_;
  std::string language_;
  std::mutex mutex_;
  bool indexed_ = false;
  std::map<std::string, std::string, std::less<>> iconByProgram_;
};

}  // namespace sarn::app
