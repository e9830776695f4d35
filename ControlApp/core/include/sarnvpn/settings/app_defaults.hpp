// AppDefaults: the app's own per-user defaults, apart from the settings store it shares with the
// daemons: a property list "defaults.plist" in ${XDG_CONFIG_HOME:-~/.config}/<app id>/, a folder
// only its user may enter.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace sarn::app {

struct AppDefaults {
  // ${<xdgVariable>:-$HOME/<homeFallback>}/<appID> (an XDG base folder for the app); none without
  // an absolute value or home folder, or for an id that is not a plain name.
  static std::optional<std::filesystem::path> userDirectory(const kit::BrandRuntime::Environment& environment,
                                                            const char* xdgVariable, std::string_view homeFallback,
                                                            std::string_view appID);
  // The folder for `appID`; none without a home folder or for an id that is not a plain name.
  static std::optional<std::filesystem::path> directory(const kit::BrandRuntime::Environment& environment,
                                                        std::string_view appID);
  // The store in `directory`, made 0700 when missing; none when it cannot be made.
  static std::shared_ptr<kit::SharedDefaults> open(const std::filesystem::path& directory);
  // The brand's store: its bundle id (else its id) under the process's environment.
  static std::shared_ptr<kit::SharedDefaults> forBrand(const kit::BrandRuntime& brand);
};

}  // namespace sarn::app
