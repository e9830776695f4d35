/*
 * Returns image bytes for a URL from memory, then from a directory on disk, then over HTTP, and
 * fills the faster levels on the way back. Both levels use the SHA-256 of the URL as key and drop
 * the least recently used entry when over their limit. lock_ guards the maps and counters, while
 * bytes() does its file and network work outside it. fetching_ lets one caller per key do that
 * slow work while others asking for the same key wait.
 */
#include <sarnvpn/esim/esim_image_cache.hpp>

#include <platform/shared_file.hpp>
#include <runtime/hex.hpp>

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sarn::app::esim {

ESimImageCache::ESimImageCache(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.directory) return;
  // The files of earlier runs, oldest use first by modification time.
  std::vector<std::pair<std::filesystem::file_time_type, std::pair<std::string, std::size_t>>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*parts_.directory, ec)) {
    const auto name = e.path().filename().string();
    // A SHA-256 digest has 32 bytes, so its hex name has 64 characters. Anything else in the
    // directory is neither counted nor evicted.
    if (name.size() != 64 || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    found.push_back({e.last_write_time(ec), {name, std::size_t(e.file_size(ec))}});
  }
  std::sort(found.begin(), found.end());
  for (const auto& [when, f] : found) {
    // Files are visited from oldest to newest, so the oldest gets the lowest use number and is
    // evicted first.
    disk_[f.first] = {++useClock_, f.second};
    diskUsed_ += f.second;
  }
}

bool ESimImageCache::fetchable(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    return url.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
           });
  };
  return starts("http://") || starts("https://");
}

std::string ESimImageCache::key(std::string_view url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
  return rt::hexText(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::size_t ESimImageCache::memoryUsed() const {
  std::lock_guard guard(lock_);
  return memoryUsed_;
}

std::size_t ESimImageCache::diskUsed() const {
  std::lock_guard guard(lock_);
  return diskUsed_;
}

// Call with lock_ held. An image larger than the whole limit is not kept, as it would push out
// everything else.
void ESimImageCache::remember(const std::string& key, std::string bytes) {
  if (bytes.size() > parts_.memoryBytes) return;
  // An old entry for the key goes first, or its size would be counted twice.
  if (const auto it = byKey_.find(key); it != byKey_.end()) {
    memoryUsed_ -= it->second->second.size();
    recent_.erase(it->second);
    byKey_.erase(it);
  }
  memoryUsed_ += bytes.size();
  recent_.emplace_front(key, std::move(bytes));
  byKey_[key] = recent_.begin();
  // With a limit of 100, adding 40 to entries of 60 and 30 gives 130. If the 60 is the least
  // recent, dropping it leaves 70 and the loop ends.
  while (memoryUsed_ > parts_.memoryBytes && !recent_.empty()) {
    memoryUsed_ -= recent_.back().second.size();
    byKey_.erase(recent_.back().first);
    recent_.pop_back();
  }
}

// Must be called without lock_, which it takes itself. A file that cannot be opened or read counts
// as a miss, and the caller goes on to the network.
std::optional<std::string> ESimImageCache::fromDisk(const std::string& key) {
  if (!parts_.directory) return std::nullopt;
  {
    std::lock_guard guard(lock_);
    const auto it = disk_.find(key);
    if (it == disk_.end()) return std::nullopt;
    it->second.used = ++useClock_;
  }
  auto files = platform::SharedFiles::openPrivate(*parts_.directory);
  if (!files) return std::nullopt;
  auto read = files.value->read(key, kMaxImageBytes);
  if (read.status != platform::FileRead::Status::ok) return std::nullopt;
  // The use order outlives a restart through the modification time.
  ::utimensat(files.value->descriptor(), key.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return std::move(read.bytes);
}

void ESimImageCache::store(const std::string& key, const std::string& bytes) {
  if (!parts_.directory || bytes.size() > parts_.diskBytes) return;
  auto files = platform::SharedFiles::openPrivate(*parts_.directory);
  if (!files || !files.value->write(key, bytes, platform::SharedFiles::Durability::unflushed)) return;
  std::vector<std::string> evict;
  {
    std::lock_guard guard(lock_);
    if (const auto it = disk_.find(key); it != disk_.end()) diskUsed_ -= it->second.size;
    disk_[key] = {++useClock_, bytes.size()};
    diskUsed_ += bytes.size();
    // The new entry has the highest use number and fits the limit by itself, so older entries go
    // first and it survives.
    while (diskUsed_ > parts_.diskBytes) {
      const auto oldest = std::min_element(disk_.begin(), disk_.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      diskUsed_ -= oldest->second.size;
      evict.push_back(oldest->first);
      disk_.erase(oldest);
    }
  }
  for (const auto& name : evict) ::unlinkat(files.value->descriptor(), name.c_str(), 0);
}

std::optional<std::string> ESimImageCache::bytes(const std::string& url, const Check& decodes) {
  if (!fetchable(url)) return std::nullopt;
  const std::string k = key(url);
  {
    std::unique_lock guard(lock_);
    // After the wait the memory is checked again, since the other caller has normally just filled
    // it. If that caller failed, one of the waiters takes its place and tries itself.
    fetched_.wait(guard, [&] { return !fetching_.contains(k); });
    if (const auto it = byKey_.find(k); it != byKey_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->second;
    }
    fetching_.insert(k);
  }
  // Releases the key on every way out of bytes(), early returns and exceptions included. Without
  // it, later callers for this URL would wait forever. The destructor takes lock_, so no guard may
  // still be held when it runs.
  struct Done {
    ESimImageCache& cache;
    const std::string& key;
    ~Done() {
      {
        std::lock_guard guard(cache.lock_);
        cache.fetching_.erase(key);
      }
      cache.fetched_.notify_all();
    }
  } done{*this, k};
  if (auto kept = fromDisk(k)) {
    std::lock_guard guard(lock_);
    remember(k, *kept);
    return kept;
  }
  if (!parts_.http) return std::nullopt;
  platform::HttpRequest request;
  request.url = url;
  request.limits.maxBodyBytes = kMaxImageBytes;
  request.limits.total = std::chrono::seconds(60);
  const auto result = parts_.http->perform(request);
  if (!result.response || result.response->status < 200 || result.response->status > 299) return std::nullopt;
  const std::string& body = result.response->body;
  // An empty or undecodable body is not stored at either level, so the next call asks the network
  // again.
  if (body.empty() || (decodes && !decodes(body))) return std::nullopt;
  store(k, body);
  {
    std::lock_guard guard(lock_);
    remember(k, body);
  }
  return body;
}

}  // namespace sarn::app::esim
