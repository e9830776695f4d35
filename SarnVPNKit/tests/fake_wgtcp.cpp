// A scripted stand-in for the WireGuard-over-TCP service's C functions, linked instead of the
// service: replies by function, arguments recorded, every handed-out string released once.
#include "fake_wgtcp.hpp"

#include "wgtcp.h"

#include <cstdlib>
#include <cstring>

namespace fakewgtcp {
namespace {
// Strings handed out and not yet released. Membership tells a valid release from a repeated or
// foreign one.
std::set<char*> g_live;

// The call is recorded before the lookup, so a call that returns null still appears in calls. A
// scripted empty text gives an allocated "" instead of null.
char* reply(const char* fn) {
  state().calls.push_back(fn);
  const auto it = state().replies.find(fn);
  if (it == state().replies.end() || !it->second) return nullptr;
  const std::string& text = *it->second;
  auto* s = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  g_live.insert(s);
  return s;
}
}  // namespace

State& state() {
  static State s;
  return s;
}

void reset() {
  // Frees what the test left unreleased; those pointers must not be released afterwards.
  for (char* p : g_live) std::free(p);
  g_live.clear();
  state() = State{};
}

std::size_t live_strings() { return g_live.size(); }

}  // namespace fakewgtcp

using namespace fakewgtcp;

extern "C" {
char* wgtcp_start(const char* profile, uint16_t port) {
  // std::string must not be built from a null pointer, so a null profile is recorded as "<null>".
  state().start_args.emplace_back(profile ? profile : "<null>", port);
  return reply("wgtcp_start");
}
void wgtcp_stop(void) { state().calls.push_back("wgtcp_stop"); }
char* wgtcp_status(void) { return reply("wgtcp_status"); }
bool wgtcp_is_running(void) {
  state().calls.push_back("wgtcp_is_running");
  return state().running;
}
char* wgtcp_generate_keypair(void) { return reply("wgtcp_generate_keypair"); }
void wgtcp_free_string(char* s) {
  if (s == nullptr) return;
  // An unknown pointer is counted but not freed, so a double release reaches the test as a number
  // and leaves the heap intact.
  if (g_live.erase(s) == 0) {
    ++state().bad_releases;
    return;
  }
  ++state().released;
  std::free(s);
}
}
