/*
 * Switches starting at login on and off through a desktop entry in the user's autostart folder.
 * The file itself is the only record of the setting: enabled() parses it on each call, and
 * setEnabled() writes or deletes it. Quoting and parsing are left to DesktopEntry, so both
 * directions follow the same rules.
 */
#include <sarnvpn/settings/login_item.hpp>

#include <sarnvpn/settings/desktop_entry.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/fd_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sarn::app {
namespace {

// The name is joined to the autostart folder, so a slash or ".." would lead elsewhere, and a NUL
// would cut the path short in system calls.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string writeAll(int fd, std::string_view bytes) {
  const int error = sarn::rt::writeAll(fd, bytes);
  return error ? errnoText(error) : std::string();
}

}  // namespace

std::optional<std::filesystem::path> LoginItem::autostartDirectory(const Environment& environment) {
  if (const auto config = environment("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
    return std::filesystem::path(*config) / "autostart";
  if (const auto home = environment("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

// The link names the running executable itself, independent of the working directory and PATH. The
// path is empty if it cannot be read.
std::filesystem::path LoginItem::currentProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::optional<std::filesystem::path> LoginItem::file() const {
  if (!directory_ || !plainFileName(identity_.bundleID)) return std::nullopt;
  return *directory_ / (identity_.bundleID + ".desktop");
}

bool LoginItem::enabled() const {
  const auto path = file();
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;  // missing, or the session could not read it either
  std::string text(kMaxEntryBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read() fail at its end, so the stream state says nothing
  // here; gcount() gives the bytes that arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return entryEnabled(text);
}

// An empty result means success.
std::string LoginItem::setEnabled(bool on) {
  // Each failure names the file or folder it concerns, then the system's words.
  const auto path = file();
  if (!path) {
    return directory_ ? "Could not write the autostart entry: \"" + identity_.bundleID + "\" is not a file name"
                      : std::string("Could not write the autostart entry: there is no home folder (HOME is not set)");
  }
  const std::string writing = "Could not write " + path->string() + ": ";
  if (!on) {
    // An entry that is already gone counts as removed.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return "Could not remove " + path->string() + ": " + errnoText(errno);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(*directory_, ec);
  if (ec) return "Could not create the folder " + directory_->string() + ": " + ec.message();
  // The temporary file sits in the target folder because rename() cannot cross file systems.
  // mkostemp() replaces the X characters in place, so temp then holds the real name for the rename
  // and the cleanup.
  std::string temp = (*directory_ / ("." + identity_.bundleID + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return writing + errnoText(errno);
  // From here on why keeps the first failure, and each later step runs only while it is empty.
  std::string why = writeAll(fd.get(), desktopEntry());
  // mkostemp() creates the file with access for its owner only.
  if (why.empty() && ::fchmod(fd.get(), 0644) != 0) why = errnoText(errno);
  // The content is flushed before the rename, so that a crash does not leave the final name on an
  // incomplete file.
  if (why.empty() && ::fsync(fd.get()) != 0) why = errnoText(errno);
  fd.reset();
  // Replaces an existing entry in one step; a reader sees either the old file or the new one.
  if (why.empty() && ::rename(temp.c_str(), path->c_str()) != 0) why = errnoText(errno);
  if (!why.empty()) {
    ::unlink(temp.c_str());
    return writing + why;
  }
  return {};
}

// The name is escaped because a line break in it would otherwise begin a new key. The program path
// also needs the command quoting, for example when a folder contains a space.
std::string LoginItem::desktopEntry() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escapeString(identity_.displayName) + "\n"
         "Exec=" + execArgument(identity_.program.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string LoginItem::execArgument(std::string_view argument) { return DesktopEntry::execArgument(argument); }

std::string LoginItem::escapeString(std::string_view value) { return DesktopEntry::escapeString(value); }

bool LoginItem::entryEnabled(std::string_view text) { return DesktopEntry::parse(text).autostartEnabled(); }

}  // namespace sarn::app
