// The block-list refresh task: downloads the configured list over plain HTTP/1.1 through the core's
// own SOCKS5 front, revalidates with the installed list's ETag and installs what arrives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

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
};

// The refresh task body; ends when RUNNING or REFRESHING reads false, and clears REFRESHING.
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

}  // namespace ss::blocklist
