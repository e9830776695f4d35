/*
 * Keeps secrets by account name in one JSON file, with the values in Base64, inside a folder owned
 * by the user. A change opens the folder, takes its lock, reads the file, edits the items in
 * memory and renames a complete new file into place. A lookup takes no lock, because the rename
 * lets it see either the old file or the new one, whole. Past the folder's path, work goes through
 * the opened folder's descriptor, so the folder that was checked is the one used. Failures travel
 * up as errno values, with 0 for success.
 */
#include <platform/linux/secret_file_store.hpp>

#include <runtime/fd_io.hpp>
#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/retry_eintr.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kSecretFileLog = "platform::secret_file";
constexpr int kFormatVersion = 1;

// Base64 (RFC 4648, padded) of the stored values.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes in give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The step through uint8_t matters where char is signed: a byte from 0x80 up would otherwise
    // spread its sign over the neighbouring bits.
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                   std::uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. "M" (0x4D) gives n = 0x4D0000, hence digits 19 and 16 and two
  // pads: "TQ==".
  if (const std::size_t rest = in.size() - i; rest) {
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict inverse of encodeBase64: white space, a wrong length or misplaced padding gives nullopt,
// while empty input gives an empty value.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d;
      // Padding counts as zero bits, and just in the closing positions of the last group. "TQ=="
      // has pad 2 and yields 0x4D alone; in "T===" the '=' at k = 1 is no digit, so the text is
      // rejected.
      if (c == '=' && last && k >= 4 - pad) d = 0;
      else if ((d = base64Digit(c)) < 0) return std::nullopt;
      n = (n << 6) | std::uint32_t(d);
    }
    out += char(n >> 16);
    if (!(last && pad == 2)) out += char((n >> 8) & 0xFF);
    if (!(last && pad >= 1)) out += char(n & 0xFF);
  }
  return out;
}

// The name becomes a single path component, so a slash or a dot name that would lead to another
// folder is rejected, as is a zero byte, which would cut the C string short.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A variable set to nothing counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME wins; the password database entry of the effective user is the fallback.
std::optional<std::filesystem::path> homeDirectory() {
  if (auto home = environment("HOME")) return std::filesystem::path(*home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// Opens the store's folder, creating it and its missing parents (0700) when asked. A folder that is
// a link or not the user's is refused; one open to others is closed to them first.
int openDirectory(const std::filesystem::path& dir, bool create, UniqueFd& out) {
  if (create) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
  }
  // O_NOFOLLOW guards the last path component. The owner and mode are then read from the
  // descriptor, so swapping the path afterwards changes nothing.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) {
    SARN_LOG_WARN(kSecretFileLog, "{} is owned by uid {}; refusing it", dir.string(), st.st_uid);
    return EPERM;
  }
  // Runs just for a store, since lookup and clear pass create as false. For example 0755 & 077 is
  // 055, so the folder becomes 0700.
  if ((st.st_mode & 077) && create && ::fchmod(fd.get(), 0700) != 0) return errno;
  out = std::move(fd);
  return 0;
}

// A corrupt file looks empty to a lookup, but change must tell it from an absent one to set it
// aside before writing.
enum class FileState { absent, ok, corrupt };

// Test error first: when it is set, state still says absent and items is empty.
struct ReadResult {
  FileState state = FileState::absent;
  secret_file::Items items;
  int error = 0;  // the file is refused (a link, not a regular file, not the user's, unreadable)
};

ReadResult readItems(int dirFd) {
  ReadResult r;
  // O_NONBLOCK keeps the open from waiting on a FIFO of that name; the type check below then
  // refuses it.
  UniqueFd fd(::openat(dirFd, SecretFileStore::kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) {
      r.error = errno;
      SARN_LOG_WARN(kSecretFileLog, "keychain file refused: {}", std::strerror(r.error));
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return r.error = errno, r;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    SARN_LOG_WARN(kSecretFileLog, "keychain file is not a regular file of uid {}; refusing it", ::geteuid());
    r.error = EPERM;
    return r;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return r.error = errno, r;
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    // Stops at most one buffer past the limit, so a huge or growing file cannot fill memory. A
    // file of exactly kMaxFileBytes is still parsed.
    if (text.size() > SecretFileStore::kMaxFileBytes) break;
  }
  auto items = text.size() > SecretFileStore::kMaxFileBytes ? std::nullopt : secret_file::parse(text);
  if (!items) {
    SARN_LOG_WARN(kSecretFileLog, "keychain file is corrupt or too large; reading it as empty");
    r.state = FileState::corrupt;
    return r;
  }
  r.state = FileState::ok;
  r.items = std::move(*items);
  return r;
}

// Holds an exclusive flock on the folder's lock file, waiting at most `wait` for it.
int lockDirectory(int dirFd, std::chrono::milliseconds wait, UniqueFd& out) {
  // The lock has its own file because replaceFile gives the keychain file a new inode each time,
  // and a flock on the old inode would not exclude writers who open the new one.
  UniqueFd fd(::openat(dirFd, SecretFileStore::kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polled, since a blocking flock takes no time limit. The first try comes before the deadline
  // check, so a zero wait still makes one attempt.
  while (sarn::rt::retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      SARN_LOG_WARN(kSecretFileLog, "keychain file is locked by another writer; not writing");
      return EWOULDBLOCK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The flock lasts as long as this descriptor stays open, so the caller must keep it until its
  // write is done.
  out = std::move(fd);
  return 0;
}

// Writes `text` to a fresh 0600 file in the folder and renames it over the keychain file.
int replaceFile(int dirFd, std::string_view text) {
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::uint64_t salt = 0;
    // The salt needs to be unique, not secret: without random bytes the process id and attempt
    // number serve, and O_EXCL catches a name already taken.
    if (::getrandom(&salt, sizeof salt, 0) != sizeof salt) salt ^= std::uint64_t(::getpid()) << 32 | std::uint64_t(attempt);
    temp = std::string(".") + SecretFileStore::kFileName + "." + std::to_string(salt);
    fd = UniqueFd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (!err) err = rt::writeAll(fd.get(), text);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::renameat(dirFd, temp.c_str(), dirFd, SecretFileStore::kFileName) != 0) err = errno;
  if (err) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return err;
  }
  (void)::fsync(dirFd);
  return 0;
}

std::int64_t clockNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace secret_file {

std::optional<Items> parse(std::string_view text) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and fails the
  // next test.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  const auto items = doc.find("items");
  // Another version number counts as corrupt, so a later change keeps that file aside instead of
  // overwriting it.
  if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != kFormatVersion)
    return std::nullopt;
  if (items == doc.end() || !items->is_object()) return std::nullopt;
  Items out;
  for (const auto& [account, value] : items->items()) {
    // One bad item rejects the whole document; dropping it quietly would lose it for good at the
    // next write.
    if (!value.is_string()) return std::nullopt;
    auto bytes = decodeBase64(value.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    out.emplace(account, std::move(*bytes));
  }
  return out;
}

std::string serialize(const Items& items) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [account, bytes] : items) values[account] = encodeBase64(bytes);
  nlohmann::json doc{{"version", kFormatVersion}, {"items", std::move(values)}};
  // Strict mode throws on text that is not UTF-8. The values are Base64, so just an account name
  // can cause it, and change turns that into EILSEQ.
  return doc.dump(1, '\t', false, nlohmann::json::error_handler_t::strict) + "\n";
}

}  // namespace secret_file

// file_ is built from options_, not from the moved-from parameter, so options_ must be declared
// before it.
SecretFileStore::SecretFileStore(Options options) : options_(std::move(options)), file_(options_.directory / kFileName) {
  if (!options_.unixNow) options_.unixNow = clockNow;
}

// For group "notes", an XDG_DATA_HOME of /data gives /data/notes; without it, a home of /home/u
// gives /home/u/.local/share/notes. Nothing is created here.
std::optional<std::filesystem::path> SecretFileStore::defaultDirectory(std::string_view keychainGroup) {
  if (!plainName(keychainGroup)) return std::nullopt;
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (auto xdg = environment("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = homeDirectory(); home && home->is_absolute()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(keychainGroup);
}

// A missing folder, file or account, and a corrupt file too, come back as no value with error 0; a
// refused folder or file carries its errno.
SecretLookup SecretFileStore::lookup(std::string_view account) {
  UniqueFd dir;
  if (const int err = openDirectory(options_.directory, false, dir)) {
    if (err == ENOENT) return {};
    return {std::nullopt, err};
  }
  ReadResult r = readItems(dir.get());
  if (r.error) return {std::nullopt, r.error};
  const auto it = r.items.find(account);
  if (it == r.items.end()) return {};
  return {std::move(it->second), 0};
}

// Empty bytes store an empty value; removing the account takes clear.
std::int32_t SecretFileStore::store(std::string_view account, std::string_view bytes) {
  return change(account, bytes);
}

std::int32_t SecretFileStore::clear(std::string_view account) { return change(account, std::nullopt); }

// Shared body of store and clear: no value means remove. That also decides whether the folder may
// be created, so clearing from a missing folder succeeds without making one.
std::int32_t SecretFileStore::change(std::string_view account, const std::optional<std::string_view>& bytes) {
  UniqueFd dir;
  if (const int err = openDirectory(options_.directory, bytes.has_value(), dir)) {
    return err == ENOENT && !bytes ? 0 : err;
  }
  UniqueFd lock;
  if (const int err = lockDirectory(dir.get(), options_.lockWait, lock)) return err;
  // Must come after the lock: items read earlier could lack another writer's change, and writing
  // them back would undo it.
  ReadResult r = readItems(dir.get());
  if (r.error) return r.error;
  if (r.state == FileState::corrupt) {
    const std::string kept = std::string(kFileName) + ".corrupt-" + std::to_string(options_.unixNow());
    if (::renameat(dir.get(), kFileName, dir.get(), kept.c_str()) != 0) return errno;
    SARN_LOG_WARN(kSecretFileLog, "corrupt keychain file kept as {}", kept);
  }
  if (bytes) {
    r.items.insert_or_assign(std::string(account), std::string(*bytes));
  } else {
    const auto it = r.items.find(account);
    // Nothing to remove, so the file is not rewritten.
    if (it == r.items.end()) return 0;
    r.items.erase(it);
  }
  std::string text;
  try {
    text = secret_file::serialize(r.items);
  } catch (const nlohmann::json::exception&) {
    return EILSEQ;  // an account name that is not UTF-8
  }
  // Checked before writing, because readItems would treat a larger file as corrupt and every
  // stored secret would seem gone.
  if (text.size() > kMaxFileBytes) return EFBIG;
  return replaceFile(dir.get(), text);
}

}  // namespace sarn::platform::linux_impl
