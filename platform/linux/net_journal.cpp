/*
 * Keeps a journal of JSON objects in a file, one per line. record() appends an entry and syncs it
 * before reporting success, entries() reads the entries back in order, and clear() removes the
 * file.
 */
#include <platform/linux/net_journal.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/retry_eintr.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

// A journal never grows near this; a larger file is not ours to trust.
constexpr std::size_t kMaxJournalBytes = 1 << 20;

}  // namespace

std::string NetJournal::record(const nlohmann::json& entry) {
  // dump() without indentation escapes newlines inside strings, so an entry stays on one line, as
  // entries() needs.
  const std::string line = entry.dump() + "\n";
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open " + file_.string() + ": " + errnoText(errno);
  std::string error;
  const ssize_t n = ::write(fd, line.data(), line.size());
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) error = "cannot write " + file_.string() + ": " + errnoText(n < 0 ? errno : EIO);
  else if (::fdatasync(fd) != 0) error = "cannot sync " + file_.string() + ": " + errnoText(errno);
  ::close(fd);
  return error;
}

std::vector<nlohmann::json> NetJournal::entries() const {
  std::vector<nlohmann::json> out;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A file that cannot be opened, such as one not made yet, reads as an empty journal.
  if (fd < 0) return out;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxJournalBytes) break;
  }
  ::close(fd);
  std::size_t start = 0;
  // Text after the last newline is ignored, so an entry cut off while being written is not taken.
  // Parsing without exceptions turns a bad line into a discarded value, which fails is_object().
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto entry = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                       text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

void NetJournal::clear() { ::unlink(file_.c_str()); }

}  // namespace sarn::platform::linux_impl
