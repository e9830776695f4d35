/*
 * Finds the per-user settings folder for an app and opens the defaults stored in it. forBrand()
 * runs the whole path, from brand to folder to store, and gives null when no folder can be
 * determined.
 */
#include <sarnvpn/settings/app_defaults.hpp>

#include <platform/shared_file.hpp>

#include <sys/stat.h>

namespace sarn::app {

std::optional<std::filesystem::path> AppDefaults::userDirectory(const kit::BrandRuntime::Environment& environment,
                                                                const char* xdgVariable, std::string_view homeFallback,
                                                                std::string_view appID) {
  if (!platform::SharedFiles::isPlainName(appID)) return std::nullopt;
  // Only an absolute path counts. With XDG_CONFIG_HOME set to "conf" and HOME to "/home/u",
  // directory() gives "/home/u/.config" plus the app ID.
  if (const auto base = environment(xdgVariable); base && !base->empty() && base->front() == '/')
    return std::filesystem::path(*base) / appID;
  if (const auto home = environment("HOME"); home && !home->empty() && home->front() == '/')
    return std::filesystem::path(*home) / homeFallback / appID;
  return std::nullopt;
}

std::optional<std::filesystem::path> AppDefaults::directory(const kit::BrandRuntime::Environment& environment,
                                                            std::string_view appID) {
  return userDirectory(environment, "XDG_CONFIG_HOME", ".config", appID);
}

std::shared_ptr<kit::SharedDefaults> AppDefaults::open(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory.parent_path(), ec);
  // The last folder is made separately so that it starts out private to the user. One that already
  // exists keeps its mode. Failures on the parent folders surface here, as mkdir then fails too.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  return kit::SharedDefaults::create(directory, "defaults");
}

std::shared_ptr<kit::SharedDefaults> AppDefaults::forBrand(const kit::BrandRuntime& brand) {
  const auto dir = directory(kit::BrandRuntime::processEnvironment, brand.appBundleID().value_or(brand.id()));
  return dir ? open(*dir) : nullptr;
}

}  // namespace sarn::app
