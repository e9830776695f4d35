/*
 * Keeps one binary map file in the profile directory and brings it up to date through the profile
 * fetches. refreshIfDue() decides from the catalogue version and the age of the last fetch, lets
 * GuardianProfileStore fetch the body, inflates it if packed, checks its header and writes it as
 * the map. Readers take the map as a read-only mapping, as header fields or as a stamp of size and
 * time.
 */
#include <SarnVPNKit/guardian/geo_store.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>
#include <runtime/fd_io.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <ctime>
#include <utility>

namespace sarn::kit {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // The lowest byte comes first, whatever the machine's own order: 01 02 00 00 gives 1 + 2 * 256 =
  // 513. The caller makes sure that b holds at + 4 bytes.
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

std::string dayText(std::uint32_t day) {
  // Days are counted from 1970 in UTC: 19723 * 86400 is 1704067200, which gives "2024-01-01".
  const time_t t = static_cast<time_t>(day) * 86400;
  struct tm tm {};
  if (!::gmtime_r(&t, &tm)) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string_view trimTag(std::string_view tag) {
  // Lets an entity tag be compared with a bare catalogue version: W/"v7" and "v7" with its quotes
  // both become v7.
  auto strip = [](char c) { return c == '"' || c == 'W' || c == '/' || c == ' '; };
  while (!tag.empty() && strip(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && strip(tag.back())) tag.remove_suffix(1);
  return tag;
}

std::optional<struct stat> statMap() {
  const auto dir = GuardianProfileStore::directory(false);
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir->descriptor(), std::string(GuardianGeoStore::fileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

}  // namespace

GuardianGeoStore::Mapped::Mapped(Mapped&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

GuardianGeoStore::Mapped::~Mapped() {
  if (data_) ::munmap(data_, size_);
}

bool GuardianGeoStore::hasMap() {
  const auto st = statMap();
  return st && S_ISREG(st->st_mode);
}

std::optional<GuardianGeoStore::Mapped> GuardianGeoStore::plainData() {
  const auto dir = GuardianProfileStore::directory(false);
  if (!dir) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and the fstat on the open
  // descriptor then turns away whatever is not a regular file.
  UniqueFd fd(::openat(dir->descriptor(), std::string(fileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // An empty file would clear the core's map rather than give it one.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  // The mapping outlives the descriptor that closes here; Mapped unmaps it.
  return Mapped(data, size);
}

std::optional<std::string> GuardianGeoStore::stamp() {
  const auto st = statMap();
  if (!st) return std::nullopt;
  const std::int64_t ns = std::int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec;
  return std::to_string(st->st_size) + "|" + std::to_string(ns);
}

std::optional<GuardianGeoStore::Info> GuardianGeoStore::info() {
  const auto dir = GuardianProfileStore::directory(false);
  if (!dir) return std::nullopt;
  UniqueFd fd(::openat(dir->descriptor(), std::string(fileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char header[headerBytes];
  int error = 0;
  if (rt::readFull(fd.get(), header, sizeof header, error) != sizeof header) return std::nullopt;
  return parseHeader({header, sizeof header});
}

std::optional<GuardianGeoStore::Info> GuardianGeoStore::parseHeader(std::string_view b) {
  // The fields read below end at byte 27, so headerBytes must be at least 28.
  if (b.size() < headerBytes || b.substr(0, 6) != "SSGEO1" || b[6] != 1 || b[7] != 0) return std::nullopt;
  return Info{dayText(le32(b, 8)), le32(b, 16), le32(b, 24)};
}

bool GuardianGeoStore::refreshIfDue(const platform::HttpClient& session,
                                    const std::optional<GuardianProfileCatalogue>& catalogue, platform::Date now) {
  const auto entry = catalogue ? catalogue->geo() : std::nullopt;
  // A catalogue without a geo entry stops the refresh. With no catalogue at all, age alone decides
  // once a map exists.
  if (catalogue && !entry) return false;
  if (hasMap()) {
    const auto meta = GuardianProfileStore::meta();
    const auto stored = meta.find(id);
    bool versionChanged = false;
    // A missing record or tag counts as a change, so the body is then fetched before the interval
    // has run out.
    if (entry && entry->version) {
      versionChanged = stored == meta.end() || !stored->second.etag ||
                       trimTag(*stored->second.etag) != *entry->version;
    }
    if (!versionChanged && stored != meta.end() && now.since(stored->second.fetchedAt) < refreshInterval) return false;
  }
  // fetchBody() returns an error, so a value here means failure. It is forced because the age was
  // judged above; a 304 also counts as success, and the stored body is then read again.
  if (GuardianProfileStore::fetchBody(id, session, true, now)) return false;
  auto body = GuardianProfileStore::bodyData(id);
  if (!body) return false;
  if (GuardianGzip::isGzip(*body)) {
    body = GuardianGzip::inflate(*body, maxBytes);
    if (!body) return false;
  }
  if (!parseHeader(*body)) return false;
  // Equal bytes are not written again, which leaves the file's time, and so its stamp(), alone.
  if (const auto current = plainData(); current && current->bytes() == *body) return false;
  const auto dir = GuardianProfileStore::directory(true);
  return dir && dir->write(fileName, *body);
}

void GuardianGeoStore::remove() {
  GuardianProfileStore::removeBody(id);
  if (const auto dir = GuardianProfileStore::directory(false)) (void)dir->remove(fileName);
}

}  // namespace sarn::kit
