// LoginItem: the app as its own login item, an XDG autostart entry
// ${XDG_CONFIG_HOME:-~/.config}/autostart/<bundle identifier>.desktop that starts this program when
// the user logs in. On means the entry is there and neither hidden nor switched off; turning it
// on writes the entry whole (temporary file, then rename), turning it off removes it.
#pragma once

#include <sarnvpn/settings/desktop_entry.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class LoginItem {
 public:
  using Environment = std::function<std::optional<std::string>(std::string_view)>;
  struct Identity {
    std::string bundleID;     // the entry's file name, with ".desktop"
    std::string displayName;  // its Name
    std::filesystem::path program;  // its Exec: an absolute path
  };

  // The autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute path, else
  // $HOME/.config/autostart; none without either.
  static std::optional<std::filesystem::path> autostartDirectory(const Environment& environment);
  // This process's program (/proc/self/exe).
  static std::filesystem::path currentProgram();

  LoginItem(std::optional<std::filesystem::path> directory, Identity identity)
      : directory_(std::move(directory)), identity_(std::move(identity)) {}

  std::optional<std::filesystem::path> file() const;
  bool enabled() const;
  // Empty on success, else what failed with the file it concerns and the system's words
  // ("Could not write /home/u/.config/autostart/x.desktop: Permission denied").
  std::string setEnabled(bool on);

  std::string desktopEntry() const;
  // DesktopEntry's, for the entry this item writes and reads.
  static std::string execArgument(std::string_view argument);
  static std::string escapeString(std::string_view value);
  static bool entryEnabled(std::string_view text);

  static constexpr std::size_t kMaxEntryBytes = DesktopEntry::kMaxBytes;

 private:
  std::optional<std::filesystem::path> directory_;
  Identity identity_;
};

}  // namespace sarn::app
