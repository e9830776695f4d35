// What the tunnel core keeps between calls of its C interface: the running flag and port of the
// current run, the stored configuration, region, time zone and client id, the CDN switch, the race
// status and the active carrier. One CoreState belongs to the core the C layer owns (core::Core,
// lifecycle.hpp); the areas below the core are handed it (or the one value they need) when a run
// makes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ss::core {

// An optional text behind its own mutex, held only for one copy in or out.
class TextCell {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  void clear() { set(std::nullopt); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

class CoreState {
 public:
  // Written by the lifecycle only, and only for the current run (see lifecycle.hpp).
  std::atomic<bool> running{false};
  std::atomic<std::uint16_t> socks_port{0};
  // Sessions the front has accepted past the block decision.
  std::atomic<std::uint64_t> connections{0};
  std::atomic<bool> cdn_allowed{true};

  TextCell config;
  TextCell region;
  TextCell time_zone;
  TextCell client_id_text;  // through client_id() / set_client_id()
  TextCell race_status;
  TextCell active_carrier;
  TextCell active_endpoint;

  // The stored region; none when unset, empty or exactly "auto".
  std::optional<std::string> get_region() const;
  // Stores a non-empty text; the empty text clears.
  void set_timezone(const std::string& tz);
  // The stored time zone, empty when none.
  std::string get_timezone() const;
  void set_client_id(const std::string& id);
  // The stored client id; generates (16 lower-case hex digits of a random 64-bit number), stores and
  // returns one when none is stored.
  std::string client_id();
  void set_race_status(const std::string& status);
  // Does nothing unless running; else stores "http:" + label and the label.
  void set_active_carrier(const std::string& label);

 private:
  std::mutex client_id_mutex_;  // makes generate-and-store one step
};

}  // namespace ss::core
