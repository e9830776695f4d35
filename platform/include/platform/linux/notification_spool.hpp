// The spool through which root daemons hand user notifications to the relay in the user's session:
// "notifications/" in the shared directory, one JSON file per request, renamed into place whole.
// The relay holds an exclusive flock on "relay.lock" while it runs and keeps "relay.json" current
// (whether the user's bus has a notification server); its lock is what the daemons read as
// permission.
#pragma once

#include <platform/notification_content.hpp>
#include <platform/shared_file.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform::linux_impl {

struct NotificationSpool {
  static constexpr std::string_view directoryName = "notifications";
  static constexpr std::string_view lockName = "relay.lock";
  static constexpr std::string_view statusName = "relay.json";
  static constexpr std::size_t maxEntryBytes = 16 * 1024;
  static constexpr std::size_t maxEntries = 100;
  static constexpr std::size_t maxStatusBytes = 4 * 1024;
  static constexpr int version = 1;

  // Entry names sort by age: "<20 digits of nanoseconds since 1970>-<16 hex digits>.json".
  static bool isEntryName(std::string_view name);
  // A new entry name of this process, after every name it made before.
  static std::string newEntryName();
};

// One request: {"v":1,"id","title","body","category","thread","userInfo","at"}.
struct SpoolEntry {
  std::string id;
  NotificationContent content;
  double at = 0;  // seconds since 1970

  friend bool operator==(const SpoolEntry&, const SpoolEntry&) = default;
};

// The entry's file text; fails for texts that are not UTF-8 or hold NUL, or a text over the bound.
FileResult<std::string> encodeSpoolEntry(const SpoolEntry& entry);
// Reads an entry's text. Fails for anything but an object of this version whose members have their
// types, whose texts are UTF-8 without NUL and whose id is not empty, or for text over the bound.
FileResult<SpoolEntry> parseSpoolEntry(std::string_view bytes);

// What the relay publishes in "relay.json": {"v":1,"server","pid","at"}.
struct RelayStatus {
  bool server = false;  // a notification server owns its name on the user's bus
  long long pid = 0;
  double at = 0;  // seconds since 1970
};
std::string encodeRelayStatus(const RelayStatus& status);
std::optional<RelayStatus> parseRelayStatus(std::string_view bytes);

// The relay's hold on the spool: the lock, the entries, the status file.
class SpoolConsumer {
 public:
  enum class Outcome { taken, busy, unavailable };
  struct Taken;

  // Opens "notifications/" of the shared directory (only a daemon creates it) and tries to take the
  // relay lock without waiting: busy while another relay holds it; unavailable (with why) when the
  // directory is missing or refused.
  static Taken take(const std::filesystem::path& sharedDirectory);

  const SharedFiles& directory() const { return dir_; }
  // Replaces "relay.json"; empty on success, else why.
  std::string publish(const RelayStatus& status) const;
  // Removes "relay.json" (a clean stop).
  void withdraw() const;
  // Takes the whole entries there now, oldest first: each is removed, then handed on when it was
  // valid; an entry that is malformed, too large, linked, of another version or not UTF-8 is
  // removed and logged. Files in the middle of being written (hidden names) are left alone.
  std::vector<SpoolEntry> drain() const;

 private:
  SpoolConsumer(SharedFiles dir, SharedFileLock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  SharedFiles dir_;
  SharedFileLock lock_;
};

struct SpoolConsumer::Taken {
  Outcome outcome = Outcome::unavailable;
  std::optional<SpoolConsumer> consumer;  // when taken
  std::string why;                        // when not
};

}  // namespace sarn::platform::linux_impl
