// The flow table: one record per destination host the core's SOCKS5 front was asked to reach, with
// its connections, refusals, UDP associations, ports, origins and byte counts; and its JSON report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::rt {
class Clock;
}

namespace ss::flows {

inline constexpr std::size_t MAX_RECORDS = 400;
inline constexpr std::size_t MAX_PORTS = 8;
inline constexpr std::size_t MAX_ORIGINS = 4;
inline constexpr std::size_t OPEN_TIMES = 32;

// Bytes a relay moved for one destination and port: up = client to destination.
struct ByteCounter {
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};
using ByteCounterRef = std::shared_ptr<ByteCounter>;

// The table key of a host: ss::text::normalize_host (none: the host is not counted).
std::optional<std::string> host_key(std::string_view host);

// A successful CONNECT: counts a connection and returns the counter the relays add to.
ByteCounterRef open(std::string_view host, std::uint16_t port);
// A CONNECT refused with SOCKS5 reply 2.
void refused(std::string_view host, std::uint16_t port);
// A UDP association relaying to host and port.
ByteCounterRef open_udp(std::string_view host, std::uint16_t port);
// The client's origin tag for an existing record.
void origin(std::string_view host, std::string_view tag);
// ss_clear_flows, and the core's start and stop.
void clear();
// ss_get_flows.
std::string to_json();

// Tests: the monotonic clock of the table (null restores the process clock).
void set_clock(std::shared_ptr<sarn::rt::Clock> clock);

}  // namespace ss::flows
