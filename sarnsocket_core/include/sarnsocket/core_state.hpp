// The tunnel core's process-wide values and their small accessors. Every area of the core reads
// them; start_core/stop_core (lifecycle.cpp) and run_core are the main writers.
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

inline std::atomic<bool> RUNNING{false};
inline std::atomic<std::uint16_t> SOCKS_PORT{0};
inline std::atomic<std::uint64_t> CONNECTIONS{0};
inline std::atomic<bool> CDN_ALLOWED{true};

inline TextCell CONFIG;
inline TextCell REGION;
inline TextCell TIMEZONE;
inline TextCell CLIENT_ID;
inline TextCell RACE_STATUS;
inline TextCell ACTIVE_CARRIER;
inline TextCell ACTIVE_ENDPOINT;

// The run generation of the current run (0 when none started). A run only writes RUNNING,
// SOCKS_PORT and ACTIVE_CARRIER while it is still the current run, so an old run's teardown never
// clears a newer run's state.
inline std::atomic<std::uint64_t> RUN_GENERATION{0};

// The stored region; none when unset, empty or exactly "auto".
std::optional<std::string> get_region();
// Stores a non-empty text; the empty text clears.
void set_timezone(const std::string& tz);
// The stored time zone, empty when none.
std::string get_timezone();
void set_client_id(const std::string& id);
// The stored client id; generates (16 lower-case hex digits of a random 64-bit number), stores and
// returns one when none is stored.
std::string client_id();
void set_race_status(const std::string& status);
// Does nothing unless RUNNING; else stores "http:" + label and the label.
void set_active_carrier(const std::string& label);

}  // namespace ss::core
