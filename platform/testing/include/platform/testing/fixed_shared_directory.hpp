// A shared directory that resolves to a fixed answer, and counts how often it was asked.
#pragma once

#include <platform/shared_directory.hpp>

#include <atomic>
#include <mutex>

namespace sarn::platform::testing {

class FixedSharedDirectory final : public SharedDirectory {
 public:
  // Usable at `path`; call makeUnusable() to refuse from then on.
  explicit FixedSharedDirectory(std::filesystem::path path) : result_{std::move(path), {}} {}
  static FixedSharedDirectory unusable(std::string why) {
    FixedSharedDirectory d({});
    d.makeUnusable(std::move(why));
    return d;
  }
  FixedSharedDirectory(const FixedSharedDirectory& o) : result_(o.result_) {}

  SharedDirectoryResult resolve(std::string_view appGroup) override {
    ++resolves_;
    std::lock_guard lock(mutex_);
    lastGroup_ = std::string(appGroup);
    return result_;
  }

  void makeUsable(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    result_ = {std::move(path), {}};
  }
  void makeUnusable(std::string why) {
    std::lock_guard lock(mutex_);
    result_ = {std::nullopt, std::move(why)};
  }
  int resolves() const { return resolves_; }
  std::string lastGroup() const {
    std::lock_guard lock(mutex_);
    return lastGroup_;
  }

 private:
  mutable std::mutex mutex_;
  SharedDirectoryResult result_;
  std::string lastGroup_;
  std::atomic<int> resolves_{0};
};

}  // namespace sarn::platform::testing
