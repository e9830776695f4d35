// The block-list refresh task: downloads the configured list over plain HTTP/1.1 through the core's
// own SOCKS5 front, revalidates with the installed list's ETag and installs what arrives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::rt {
class Clock;
}

namespace ss::blocklist {

inline constexpr std::uint64_t DEFAULT_REFRESH_SECS = 21600;
inline constexpr std::uint64_t MIN_REFRESH_SECS = 900;
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 2097152;
inline constexpr std::uint64_t MIN_MAX_BYTES = 4096;
inline constexpr std::uint64_t MAX_MAX_BYTES = 8388608;

struct RefreshSettings {
  std::string url;
  std::uint64_t refresh_secs = DEFAULT_REFRESH_SECS;
  std::uint64_t max_bytes = DEFAULT_MAX_BYTES;
  std::uint16_t socks_port = 0;
  // The core's running flag: the task ends once it reads false. Empty: REFRESHING alone decides.
  std::shared_ptr<const std::atomic<bool>> core_running;
};

// The refresh task body; ends when the core's running flag or REFRESHING reads false, and clears
// REFRESHING.
// `clock` paces the waits (null: the process's monotonic clock).
asio::awaitable<void> refresh_loop(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock = nullptr);

// The core's launch step: when REFRESHING was false, sets it and spawns refresh_loop on `executor`.
// Returns whether a task was spawned.
bool spawn_refresh_task(const asio::any_io_executor& executor, RefreshSettings settings,
                        std::shared_ptr<sarn::rt::Clock> clock = nullptr);

struct ParsedUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};
// (host, port, path) of an http:// URL, or the error text.
std::variant<ParsedUrl, std::string> parse_url(std::string_view url);

// De-chunks a chunked body, or gives "bad chunk header", "bad chunk size", "truncated chunk".
std::variant<std::vector<std::uint8_t>, std::string> dechunk(std::span<const std::uint8_t> data);

inline constexpr std::chrono::seconds FETCH_LIMIT{30};
inline constexpr std::chrono::seconds SOCKS_CONNECT_LIMIT{10};
inline constexpr std::size_t READ_PIECE = 16384;
inline constexpr std::string_view USER_AGENT = "okhttp/4.12.0";

struct FetchResult {
  std::uint16_t status = 0;
  std::optional<std::string> etag;
  std::vector<std::uint8_t> body;  // de-chunked
};

// Status, ETag and body of a whole response (head and body as read until the peer closed), or
// "no header terminator", "bad status line" or a de-chunking error.
std::variant<FetchResult, std::string> parse_response(std::span<const std::uint8_t> response);

// GET `path` from host:port through the SOCKS5 front on 127.0.0.1:socks_port (CONNECT by name);
// the result or the failure text. The caller bounds the whole exchange (FETCH_LIMIT).
asio::awaitable<std::variant<FetchResult, std::string>> fetch(std::string host, std::uint16_t port, std::string path,
                                                               std::optional<std::string> etag,
                                                               std::uint64_t max_bytes, std::uint16_t socks_port,
                                                               std::shared_ptr<sarn::rt::Clock> clock = nullptr);

// One refresh attempt: url, revalidation with the installed list's ETag, fetch within FETCH_LIMIT,
// install. ok with "not modified" or the install's result; else the failure text.
struct AttemptResult {
  bool ok = false;
  std::string text;
};
asio::awaitable<AttemptResult> refresh_once(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock = nullptr);

// Waits `seconds` one second at a time; false as soon as `core_running` (when given) or REFRESHING
// reads false.
asio::awaitable<bool> wait_next_refresh(std::uint64_t seconds, std::shared_ptr<const std::atomic<bool>> core_running,
                                        std::shared_ptr<sarn::rt::Clock> clock = nullptr);

// The wait after `failures` consecutive failures (0: refresh_secs).
std::uint64_t next_wait_secs(std::uint64_t refresh_secs, std::uint32_t failures);

}  // namespace ss::blocklist
