/*
 * Finds the folder that members of an application group share, creating it when missing, and
 * refuses one that outsiders could tamper with. The root comes from the options, the environment
 * or a default, and the group name is appended as a single component. A new folder gets its group
 * and mode through a descriptor; new or old, it must then pass the same checks of type, owner and
 * access. In the helpers an empty string means success, and otherwise the string is the reason.
 */
#include <platform/linux/shared_directory.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kLog = "platform::shared_directory";
// Full access for owner and group, none for others; the setgid bit makes new entries take the
// folder's group.
constexpr mode_t kDirMode = 02770;

SharedDirectoryResult refuse(std::string error) {
  SARN_LOG_WARN(kLog, "{}", error);
  return SharedDirectoryResult{std::nullopt, std::move(error)};
}

// Creates the missing directories of `path` with mode 0755 whatever the umask.
std::string createParents(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // The chmod applies just to a directory made here; one that already existed keeps its mode.
    if (::mkdir(partial.c_str(), 0755) == 0) {
      (void)::chmod(partial.c_str(), 0755);
    } else if (errno != EEXIST) {
      return "cannot create shared root " + path.string() + ": " + errnoText(errno);
    }
  }
  return {};
}

}  // namespace

// First match wins: explicit option, non-empty environment variable, installed root, built-in
// default.
std::filesystem::path LinuxSharedDirectory::root() const {
  if (options_.root) return *options_.root;
  if (const char* env = std::getenv(kSharedRootEnv); env && *env) return env;
  if (options_.installedRoot) return *options_.installedRoot;
  return kDefaultSharedRoot;
}

std::string checkSharedDirectory(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the path itself, so a link is seen as a link rather than as its target.
  if (::lstat(dir.c_str(), &st) != 0) return "cannot inspect shared directory " + dir.string() + ": " + errnoText(errno);
  return checkSharedDirectory(st, dir);
}

// Takes the stat result so that a caller holding a descriptor can check precisely what it opened.
// Group write is accepted: 02770 passes, while 0777 has the others' write bit (0002) and is
// refused.
std::string checkSharedDirectory(const struct stat& st, const std::filesystem::path& dir) {
  if (S_ISLNK(st.st_mode)) return "shared directory " + dir.string() + " is a symbolic link; refusing it";
  if (!S_ISDIR(st.st_mode)) return "shared directory " + dir.string() + " is not a directory; refusing it";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "shared directory " + dir.string() + " is owned by uid " + std::to_string(st.st_uid) +
           ", expected root or uid " + std::to_string(::geteuid()) + "; refusing it";
  if (st.st_mode & S_IWOTH) return "shared directory " + dir.string() + " is writable by other users; refusing it";
  return {};
}

SharedDirectoryResult LinuxSharedDirectory::resolve(std::string_view appGroup) {
  if (appGroup.empty() || appGroup == "." || appGroup == ".." || appGroup.find('/') != std::string_view::npos ||
      appGroup.find('\0') != std::string_view::npos)
    return refuse("application group \"" + std::string(appGroup) + "\" is not a plain directory name");
  const std::filesystem::path base = root();
  if (!base.is_absolute()) return refuse("shared root " + base.string() + " is not an absolute path");
  const std::filesystem::path dir = base / std::string(appGroup);

  struct stat st {};
  // An existing folder skips this block, so its group and mode stay as they are.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse("cannot inspect shared directory " + dir.string() + ": " + errnoText(errno));
    if (std::string why = createParents(base); !why.empty()) return refuse(std::move(why));
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST)
      return refuse("cannot create shared directory " + dir.string() + ": " + errnoText(errno));
    // Another process may have won the race to create it: only adjust a directory that passes.
    if (std::string why = checkSharedDirectory(dir); !why.empty()) return refuse(std::move(why));
    // Changes go through a descriptor whose owner is checked again, so a path swapped after the
    // check cannot redirect them. If the open fails, the checks below still decide.
    const sarn::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      struct stat own {};
      if (::fstat(fd.get(), &own) == 0 && own.st_uid == ::geteuid()) {
        // An owner of -1 leaves the owner alone and changes just the group.
        if (options_.group) (void)::fchown(fd.get(), static_cast<uid_t>(-1), *options_.group);
        (void)::fchmod(fd.get(), kDirMode);  // the umask may have taken bits away
      }
    }
  }
  if (std::string why = checkSharedDirectory(dir); !why.empty()) return refuse(std::move(why));
  // Others who may rename entries of the root could swap the directory after these checks.
  struct stat rootStat {};
  // The sticky bit stops users from renaming entries they do not own, so a root of 01777 passes
  // and one of 0777 is refused.
  if (::stat(base.c_str(), &rootStat) == 0 && (rootStat.st_mode & S_IWOTH) && !(rootStat.st_mode & S_ISVTX))
    return refuse("shared root " + base.string() + " is writable by other users; refusing it");
  // Creating entries takes both write and search permission. AT_EACCESS tests the effective ids,
  // which are the ones file operations use.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return refuse("shared directory " + dir.string() + " is not writable by this process");
  return SharedDirectoryResult{dir, {}};
}

}  // namespace sarn::platform::linux_impl
