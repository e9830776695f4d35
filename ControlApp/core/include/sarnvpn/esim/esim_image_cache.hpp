// ESimImageCache: the shop's remote pictures as bytes, kept twice: in memory (8 MiB) and on disk
// (60 MiB, one file per URL named by the SHA-256 of the URL), least recently used first out of
// both. Cached bytes are used whatever their age. Only http(s) URLs are asked for, and only 2xx
// replies that the caller can decode are kept, so an error page is never served from the cache.
// Two askers of one URL at once cost one request. Thread-safe; `bytes` blocks on the network and the disk, so callers run it off the GUI thread.
#pragma once

#include <platform/http_session.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarn::app::esim {

class ESimImageCache {
 public:
  static constexpr std::size_t kMemoryBytes = 8u << 20;
  static constexpr std::size_t kDiskBytes = 60u << 20;
  static constexpr std::size_t kMaxImageBytes = 16u << 20;  // a longer reply is not a picture we show

  struct Parts {
    std::shared_ptr<const platform::HttpClient> http;
    std::optional<std::filesystem::path> directory;  // none: memory only
    std::size_t memoryBytes = kMemoryBytes;
    std::size_t diskBytes = kDiskBytes;
  };
  // Whether the bytes are a picture worth keeping (they decode).
  using Check = std::function<bool(const std::string& bytes)>;

  explicit ESimImageCache(Parts parts);

  static bool fetchable(std::string_view url);       // http:// or https://, any case
  static std::string key(std::string_view url);      // lower-case hex SHA-256
  // The bytes of `url`: from memory, else from disk, else fetched and kept when `decodes` says so.
  std::optional<std::string> bytes(const std::string& url, const Check& decodes);

  std::size_t memoryUsed() const;
  std::size_t diskUsed() const;

 private:
  void remember(const std::string& key, std::string bytes);  // under the lock
  std::optional<std::string> fromDisk(const std::string& key);
  void store(const std::string& key, const std::string& bytes);

  Parts parts_;
  mutable std::mutex lock_;
  // URLs being fetched: a second asker waits for the first instead of asking again.
  std::set<std::string> fetching_;
  std::condition_variable fetched_;
  // Memory: most recent first.
  std::list<std::pair<std::string, std::string>> recent_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> byKey_;
  std::size_t memoryUsed_ = 0;
  // Disk: file name -> (use order, size); the order counts up with each use.
  struct DiskEntry {
    std::uint64_t used = 0;
    std::size_t size = 0;
  };
  std::map<std::string, DiskEntry> disk_;
  std::uint64_t useClock_ = 0;
  std::size_t diskUsed_ = 0;
};

}  // namespace sarn::app::esim
