// The program's bundle property list (Info.plist): brand keys and the bundle identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::platform {

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;
  // The value under `key` when it is a text (possibly empty); none when missing or of another type.
  virtual std::optional<std::string> text(std::string_view key) const = 0;
};

}  // namespace sarn::platform
