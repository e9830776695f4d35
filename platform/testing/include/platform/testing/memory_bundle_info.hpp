// A bundle property list held in memory: text keys only (a missing entry reads as missing).
#pragma once

#include <platform/bundle_info.hpp>

#include <map>

namespace sarn::platform::testing {

class MemoryBundleInfo final : public BundleInfo {
 public:
  MemoryBundleInfo() = default;
  explicit MemoryBundleInfo(std::map<std::string, std::string, std::less<>> keys) : keys_(std::move(keys)) {}

  std::optional<std::string> text(std::string_view key) const override {
    const auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string key, std::string value) { keys_.insert_or_assign(std::move(key), std::move(value)); }
  void erase(std::string_view key) {
    if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace sarn::platform::testing
