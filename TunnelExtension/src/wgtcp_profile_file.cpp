/*
 * Keeps one profile as a file that is replaced whole: save writes a temporary beside it and
 * renames it over the old one, so load sees either the old or the new text. Save and remove return
 * an empty string on success and the reason otherwise.
 */
#include "TunnelExtension/wgtcp_profile_file.hpp"

#include <runtime/fd_io.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sarn::tunnel {

std::string WgtcpProfileFile::save(const std::string& profile) const {
  // A temporary of its own (mkostemp: 0600, O_EXCL), so that two hand-overs at once never share one.
  std::string temp = path_.string() + ".new.XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return "cannot create a file beside " + path_.string() + ": " + std::system_category().message(errno);
  const bool ok = ::fchmod(fd.get(), 0600) == 0 &&
                  ::write(fd.get(), profile.data(), profile.size()) == static_cast<ssize_t>(profile.size()) &&
                  ::fdatasync(fd.get()) == 0;
  // Kept now, because closing the descriptor may change errno.
  const int err = errno;
  fd = UniqueFd();
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    const std::string why = std::system_category().message(ok ? errno : err);
    ::unlink(temp.c_str());
    return "cannot write " + path_.string() + ": " + why;
  }
  return {};
}

std::string WgtcpProfileFile::remove() const {
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return "cannot remove " + path_.string() + ": " + std::system_category().message(errno);
  return {};
}

// A missing file gives no profile and leaves `error` untouched; other failures fill it, which lets
// the caller tell the two apart.
std::optional<std::string> WgtcpProfileFile::load(std::string* error) const {
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why + " (" + path_.string() + ")";
    return std::nullopt;
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects;
  // O_NOFOLLOW refuses a symbolic link.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? std::nullopt : fail(std::system_category().message(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxBytes) return fail("larger than " + std::to_string(kMaxBytes) + " bytes");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  int readError = 0;
  if (rt::readFull(fd.get(), text.data(), text.size(), readError) < text.size())
    return fail(readError ? std::system_category().message(readError) : "shorter than it said");
  return text;
}

}  // namespace sarn::tunnel
