// The system's text for an errno value, as the error messages of every module quote it.
#pragma once

#include <string>
#include <system_error>

namespace sarn {

inline std::string errnoText(int err) { return std::system_category().message(err); }

}  // namespace sarn
