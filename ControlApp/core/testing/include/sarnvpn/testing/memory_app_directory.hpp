// An app directory in memory: the apps and program icons the test names, lookups counted.
#pragma once

#include <sarnvpn/firewall/app_directory.hpp>

#include <map>
#include <string>

namespace sarn::app::testing {

class MemoryAppDirectory final : public AppDirectory {
 public:
  std::optional<Identity> application(std::string_view id) override {
    ++lookups;
    const auto it = applications.find(id);
    if (it == applications.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> iconForExecutable(std::string_view executable) override {
    ++lookups;
    const auto it = programIcons.find(executable);
    if (it == programIcons.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, Identity, std::less<>> applications;
  std::map<std::string, std::string, std::less<>> programIcons;
  int lookups = 0;
};

}  // namespace sarn::app::testing
