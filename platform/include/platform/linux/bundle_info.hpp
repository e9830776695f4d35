// The bundle property list on Linux: an Info.plist installed beside the programs (XML or binary).
// SARNVPN_INFO_PLIST names another file (tests, development runs).
#pragma once

#include <platform/bundle_info.hpp>
#include <platform/property_list.hpp>

#include <filesystem>
#include <memory>

namespace sarn::platform::linux_impl {

inline constexpr const char* kInfoPlistEnv = "SARNVPN_INFO_PLIST";

class PlistBundleInfo final : public BundleInfo {
 public:
  // An empty bundle: every key is missing.
  PlistBundleInfo() = default;
  explicit PlistBundleInfo(plist::Dictionary root) : root_(std::move(root)) {}

  // Reads a property list file whose root is a dictionary; none with `error` set otherwise.
  static std::unique_ptr<PlistBundleInfo> load(const std::filesystem::path& file, std::string* error = nullptr);
  // The file this process reads: SARNVPN_INFO_PLIST, else Info.plist beside the executable.
  static std::filesystem::path defaultPath();

  std::optional<std::string> text(std::string_view key) const override;

 private:
  plist::Dictionary root_;
};

}  // namespace sarn::platform::linux_impl
