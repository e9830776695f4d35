// A scripted stand-in for the tunnel core's C interface, linked instead of the core: it records the
// arguments it gets and checks that every string it hands out is released exactly once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakecore {

struct State {
  // Reply of each text function by name ("ss_start", ...); none returns a null pointer.
  std::map<std::string, std::optional<std::string>> replies;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;  // function, arguments
  std::size_t handed_out = 0;
  std::size_t released = 0;
  std::size_t bad_releases = 0;  // a pointer not handed out, or released twice
  bool running = false;
  std::uint16_t port = 0;
};

State& state();
void reset();
std::size_t live_strings();

}  // namespace fakecore
