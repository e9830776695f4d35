// ConfigPolicy: the typed view of the stored remote configuration ("config" in the shared settings
// store, else the installed "default-config.json"): server regions, transport order, protection.
// Each distinct text is parsed once; reading an unchanged configuration costs one text comparison
// under the lock. Any thread may call it.
#pragma once

#include <sarnvpn/settings/settings_store.hpp>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::app {

class ConfigPolicy {
 public:
  struct Snapshot {
    std::string version;
    std::vector<std::pair<std::string, std::string>> serverRegions;  // (id, name), ids ascending
    bool protectionEnabled = false;
    std::map<std::string, int> protectionCategories;  // name → bit number, 0 to 15
    std::vector<std::string> transportOrder{"sarnsocket"};
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // `fallbackFile`: the installed default configuration; none when the build ships none.
  ConfigPolicy(StoreProvider store, std::optional<std::filesystem::path> fallbackFile);
  // "default-config.json" beside the bundle property list this process reads.
  static std::filesystem::path installedFallbackFile();

  Snapshot current();
  std::vector<std::pair<std::string, std::string>> serverRegionList() { return current().serverRegions; }
  // The fallback file's text, read on first use and kept; none when missing, empty or not UTF-8.
  const std::optional<std::string>& fallbackConfigText();

  static Snapshot defaultSnapshot() { return {}; }
  // The snapshot of one configuration object (members of the wrong type take their defaults).
  static Snapshot parse(const nlohmann::json& object);
  // The snapshot of a configuration text: the default one when it is not a JSON object.
  static Snapshot parseText(std::string_view text);
  // The caption of a connection attempt's route (0 for the first); English, the localisation key.
  static std::string routeStatusText(int attempt);

  // How many times a text was parsed; for tests and benchmarks.
  std::uint64_t parseCount() const { return parses_.load(std::memory_order_relaxed); }

 private:
  StoreProvider store_;
  std::optional<std::filesystem::path> fallbackFile_;
  std::once_flag fallbackOnce_;
  std::optional<std::string> fallbackText_;

  std::mutex lock_;
  bool cached_ = false;
  std::optional<std::string> cachedText_;
  Snapshot cachedSnapshot_;
  std::atomic<std::uint64_t> parses_{0};
};

}  // namespace sarn::app
