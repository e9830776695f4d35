// Files in the shared directory. The app and every daemon write there through this one helper, so
// that each file is replaced whole, carries mode 0660 and the directory's group whatever the umask,
// and no planted link is ever followed. Read-modify-write holds an flock on a lock file that is
// never deleted; a writer that cannot take its lock does not write.
#pragma once

#include <runtime/unique_fd.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::platform {

inline constexpr mode_t kSharedFileMode = 0660;
inline constexpr mode_t kSharedSubdirectoryMode = 02770;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirectoryMode = 0700;

// A value or the text of why there is none.
template <typename T>
struct FileResult {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
  static FileResult failure(std::string why) { return FileResult{std::nullopt, std::move(why)}; }
};

// What identifies one version of a file: a replacement always changes the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct FileRead {
  enum class Status { ok, missing, failed };
  Status status = Status::missing;
  std::string bytes;  // the whole file when ok
  std::string error;  // why, when failed
  FileStamp stamp;    // of the file read, when ok
  std::uint64_t links = 0;  // names the file read has (hard links), when ok
  std::uint64_t skipped = 0;  // bytes before `bytes` that a tail read left out
  bool tooLarge = false;      // failed because the file holds more than was allowed
};

// How long one holder of a lock is waited for. Anyone in the directory's group can take a lock and
// keep it, so no wait is without bound: a writer that misses the deadline writes nothing, a reader
// keeps what it read last. Turns taken by other holders meanwhile start it anew (see lock).
inline constexpr std::chrono::milliseconds kLockWait{2000};

// How long a writer keeps trying to open and lock a lock file that fails, and how long it waits
// while other holders keep the lock: `wait` for one holder, ten times that in all.
struct LockRetry {
  int attempts = 5;
  std::chrono::milliseconds firstDelay{10};  // doubled after each failed attempt
  std::chrono::milliseconds wait = kLockWait;
};

// An exclusive flock, released when the object goes (with the only descriptor of its open file).
class SharedFileLock {
 private:
  friend class SharedFiles;
  explicit SharedFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A file opened for appending lines (a log): every append is one write at the end.
class AppendFile {
 public:
  // Empty on success, else why the bytes did not all reach the file.
  std::string append(std::string_view bytes);

 private:
  friend class SharedFiles;
  explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// One shared directory, held open by descriptor: every name below is looked up in it, never
// through a path that could be swapped. Names are plain file names (no "/", not "." or "..").
class SharedFiles {
 public:
  // Opens a directory that passes the shared-directory rules (a real directory, owned by root or
  // this process's user, not writable by others); its last component is never followed as a link.
  static FileResult<SharedFiles> open(const std::filesystem::path& dir);
  // A folder private to this process's user (its own files, such as the app's logs): created
  // with its missing parents when absent, 0700 and owned by this user, never a link. Everything
  // written in it is 0600 and keeps the writer's group; the rules below hold as for shared files.
  static FileResult<SharedFiles> openPrivate(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }
  gid_t group() const { return gid_; }

  static bool isPlainName(std::string_view name);

  // The whole file, up to maxBytes; a link, a non-regular file or a longer file fails.
  FileRead read(std::string_view name, std::size_t maxBytes) const;
  // The last maxBytes bytes at most of a file that may be longer (a log); `skipped` says how many
  // came before them. Links and non-regular files fail as with read.
  FileRead readTail(std::string_view name, std::size_t maxBytes) const;

  // Whether a replacement waits for its bytes to reach the disk before it renames. Only a file
  // whose loss in a crash costs little (figures that a durable file also holds, a little older)
  // may skip the wait.
  enum class Durability { flushed, unflushed };

  // Replaces the file atomically: readers see the old or the new bytes, never a mixture. Returns
  // the written file's stamp.
  FileResult<FileStamp> write(std::string_view name, std::string_view bytes,
                              Durability durability = Durability::flushed) const;

  // Writes a small file in place (created when missing) instead of replacing it: no new inode, no
  // rename, so it costs no directory change. Only for a file whose every writer holds one lock
  // exclusively and whose readers hold it shared (readLock) while they read, so no reader sees a
  // half-written file. Every write moves the file's modification time strictly forward, so a
  // reader that compares stamps sees each write even within the clock's tick. Returns the stamp.
  FileResult<FileStamp> overwrite(std::string_view name, std::string_view bytes) const;
  // A shared lock on the existing lock file `lockFile`, for a reader of a file written in place;
  // an empty descriptor when there is no lock file (then nobody has written in place) or it cannot
  // be locked, none when another holder kept it past `wait` (then the file is not to be read).
  static std::optional<UniqueFd> readLock(const std::filesystem::path& lockFile, std::chrono::milliseconds wait = kLockWait);

  // Read-modify-write under an exclusive lock on "<name>.lock". `change` gets what is there now
  // and returns the new bytes, or none to leave the file as it is; an exception from it leaves the
  // file untouched, releases the lock and propagates. Gives whether the file was written.
  FileResult<bool> update(std::string_view name, std::size_t maxBytes,
                          const std::function<std::optional<std::string>(const FileRead&)>& change,
                          LockRetry retry = {}) const;

  // Takes an exclusive lock on the lock file `lockName` (created 0660 when missing, never deleted).
  // "<name>.lock" and ".<name>.lock" guard <name>: each change of it is a turn another holder took.
  FileResult<SharedFileLock> lock(std::string_view lockName, LockRetry retry = {}) const;
  // The same lock without waiting: none when another holder keeps it now.
  FileResult<std::optional<SharedFileLock>> tryLock(std::string_view lockName) const;
  // Whether another holder keeps the lock `lockName` now; a missing lock file is free (and is not
  // created). Probed with a shared lock that is let go at once.
  FileResult<bool> isLocked(std::string_view lockName) const;

  // The subdirectory `name`, created 02770 in this directory's group when missing.
  FileResult<SharedFiles> subdirectory(std::string_view name) const;
  // The subdirectory `name` when it exists and passes the shared-directory rules; never created,
  // so a process that may not own it (a group member beside root) does not make it.
  FileResult<SharedFiles> existingSubdirectory(std::string_view name) const;

  // Opens `name` for appending, created 0660 when missing; emptied first when `truncate`.
  FileResult<AppendFile> openAppend(std::string_view name, bool truncate) const;

  // Creates `name` when missing, then opens it for writing and closes it: watchers see a close
  // after writing. Empty on success.
  std::string touch(std::string_view name) const;

  // Renames the entry `name` (whatever it is; a link is not followed) to "<name>.unreadable-<UTC
  // time>", never over an existing entry, so that what could not be read is kept, not replaced.
  // Gives the new name.
  FileResult<std::string> keepAside(std::string_view name) const;

  // Removes the entry `name` (a link is removed, not followed). Missing counts as removed.
  std::string remove(std::string_view name) const;

  // The names of the regular files in the directory, in no particular order.
  FileResult<std::vector<std::string>> names() const;
  // The names of every entry that is not a directory (regular files, links, sockets, FIFOs …).
  FileResult<std::vector<std::string>> nonDirectoryNames() const;

 private:
  SharedFiles(UniqueFd fd, std::filesystem::path path, gid_t gid, bool isPrivate = false)
      : fd_(std::move(fd)), path_(std::move(path)), gid_(gid), private_(isPrivate) {}
  mode_t fileMode() const { return private_ ? kPrivateFileMode : kSharedFileMode; }
  // Gives a file this process owns the folder's file mode (and, when shared, its group).
  std::string adopt(int fd, const struct stat& st) const;
  // Opens `name` with `flags` (O_NOFOLLOW added), checks it is a regular file, and when this
  // process owns it gives it the shared mode and group. -1 with `error` set on failure.
  int openShared(std::string_view name, int flags, std::string& error) const;
  std::string describe(std::string_view name) const;
  FileResult<SharedFiles> openSubdirectory(std::string_view name) const;
  FileResult<std::vector<std::string>> list(bool regularOnly) const;

  UniqueFd fd_;
  std::filesystem::path path_;
  gid_t gid_ = 0;
  bool private_ = false;
};

}  // namespace sarn::platform
