// The land resources compiled into the app, read with a bound and decoded once per process.
#pragma once

#include <sarnvpn/traffic/world_dots_data.hpp>

#include <QString>

#include <optional>
#include <string>

namespace sarn::app {

inline constexpr const char* kWorldDotsResource = ":/sarnvpn/traffic/world-dots.json";
inline constexpr const char* kWorldLandResource = ":/sarnvpn/traffic/world-land.json";

// A file's bytes, none when it is missing, unreadable or larger than kLandResourceMaxBytes (only
// that much plus one byte is ever read).
std::optional<std::string> readBounded(const QString& path);

// The dotted map of the app's resources; none when it cannot be had.
const std::optional<WorldDotsData>& sharedWorldDots();

}  // namespace sarn::app
