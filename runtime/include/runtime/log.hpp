// Levelled logging facade shared by every module. Lines carry a target naming their module
// ("sarnsocket_core::socks5"). The maximum level starts at off and no sink is installed, so a
// library linked into a host logs nothing until that host asks for it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace sarn::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

void set_max_level(Level level);
Level max_level();
// Replaces the sink; an empty function removes it. Lines written without a sink are dropped.
void set_sink(Sink sink);
// A sink writing "LEVEL target: message" lines to standard error.
Sink stderr_sink();
const char* level_name(Level level);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace sarn::log

#define SARN_LOG_ERROR(target, ...) ::sarn::log::emit(::sarn::log::Level::error, target, __VA_ARGS__)
#define SARN_LOG_WARN(target, ...) ::sarn::log::emit(::sarn::log::Level::warn, target, __VA_ARGS__)
#define SARN_LOG_INFO(target, ...) ::sarn::log::emit(::sarn::log::Level::info, target, __VA_ARGS__)
#define SARN_LOG_DEBUG(target, ...) ::sarn::log::emit(::sarn::log::Level::debug, target, __VA_ARGS__)
#define SARN_LOG_TRACE(target, ...) ::sarn::log::emit(::sarn::log::Level::trace, target, __VA_ARGS__)
