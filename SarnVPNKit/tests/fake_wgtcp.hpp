/*
 * Holds the scripted replies and recorded calls, which tests set and read through one shared
 * state() and clear with reset().
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakewgtcp {

struct State {
  std::map<std::string, std::optional<std::string>> replies;  // none: a null pointer
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::uint16_t>> start_args;
  std::size_t released = 0;
  std::size_t bad_releases = 0;
  bool running = false;
};

State& state();
void reset();
std::size_t live_strings();

}  // namespace fakewgtcp
