/*
 * Implements the C functions of sarnsocket.h with scripted answers for tests. A call that passes
 * through reply or record adds its name and its arguments as text to state().calls; reply then
 * answers with the text scripted under that function name. Reply strings are heap copies listed in
 * g_live until ss_free_string takes them back, which lets a test find leaked and wrongly released
 * strings. reset() returns to a fresh state, so it belongs between tests that must not see each
 * other's calls.
 */
#include "fake_core.hpp"

#include "sarnsocket.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace fakecore {
namespace {
std::set<char*> g_live;

// The call is logged before the script is looked up, so an unscripted one is recorded too. No
// entry and an entry without a value both answer null.
char* reply(const char* fn, std::vector<std::string> args = {}) {
  state().calls.emplace_back(fn, std::move(args));
  const auto it = state().replies.find(fn);
  if (it == state().replies.end() || !it->second) return nullptr;
  const std::string& text = *it->second;
  // malloc pairs with the free in ss_free_string and reset(); the extra byte holds the closing
  // zero.
  auto* s = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  g_live.insert(s);
  ++state().handed_out;
  return s;
}

void record(const char* fn, std::vector<std::string> args) { state().calls.emplace_back(fn, std::move(args)); }
std::string str(const char* s) { return s ? std::string(s) : std::string("<null>"); }
}  // namespace

State& state() {
  static State s;
  return s;
}

// Frees strings the caller still holds, so pointers handed out earlier are dead after this call.
// g_live must be cleared along with it, or the next reset would free them twice.
void reset() {
  for (char* p : g_live) std::free(p);
  g_live.clear();
  state() = State{};
}

std::size_t live_strings() { return g_live.size(); }

}  // namespace fakecore

using fakecore::state;

extern "C" {
char* ss_start(uint16_t port) { return fakecore::reply("ss_start", {std::to_string(port)}); }
void ss_stop(void) { fakecore::record("ss_stop", {}); }
// This and ss_socks_port read the state directly and leave no entry in calls.
bool ss_is_running(void) { return state().running; }
uint16_t ss_socks_port(void) { return state().port; }
void ss_load_config(const char* c) { fakecore::record("ss_load_config", {fakecore::str(c)}); }
char* ss_unseal_config(const char* a, const char* b) {
  return fakecore::reply("ss_unseal_config", {fakecore::str(a), fakecore::str(b)});
}
void ss_set_region(const char* r) { fakecore::record("ss_set_region", {fakecore::str(r)}); }
void ss_set_timezone(const char* t) { fakecore::record("ss_set_timezone", {fakecore::str(t)}); }
void ss_set_client_id(const char* c) { fakecore::record("ss_set_client_id", {fakecore::str(c)}); }
void ss_set_app(const char* a) { fakecore::record("ss_set_app", {fakecore::str(a)}); }
void ss_set_cdn_allowed(int32_t v) { fakecore::record("ss_set_cdn_allowed", {std::to_string(v)}); }
void ss_set_protocol_filter(const char* p) { fakecore::record("ss_set_protocol_filter", {fakecore::str(p)}); }
char* ss_connection_status(void) { return fakecore::reply("ss_connection_status"); }
char* ss_get_active_carrier(void) { return fakecore::reply("ss_get_active_carrier"); }
char* ss_get_race_status(void) { return fakecore::reply("ss_get_race_status"); }
char* ss_carriers(void) { return fakecore::reply("ss_carriers"); }
char* ss_run_diagnostics(void) { return fakecore::reply("ss_run_diagnostics"); }
char* ss_drain_notes(void) { return fakecore::reply("ss_drain_notes"); }
void ss_set_blocking_enabled(int32_t v) { fakecore::record("ss_set_blocking_enabled", {std::to_string(v)}); }
char* ss_set_blocklist(const char* j) { return fakecore::reply("ss_set_blocklist", {fakecore::str(j)}); }
char* ss_get_block_stats(void) { return fakecore::reply("ss_get_block_stats"); }
void ss_clear_block_history(void) { fakecore::record("ss_clear_block_history", {}); }
char* ss_set_user_rule(const char* h, const char* v) {
  return fakecore::reply("ss_set_user_rule", {fakecore::str(h), fakecore::str(v)});
}
char* ss_set_user_rules(const char* j) { return fakecore::reply("ss_set_user_rules", {fakecore::str(j)}); }
char* ss_get_user_rules(void) { return fakecore::reply("ss_get_user_rules"); }
char* ss_set_auto_rules(const char* j) { return fakecore::reply("ss_set_auto_rules", {fakecore::str(j)}); }
char* ss_get_flows(void) { return fakecore::reply("ss_get_flows"); }
char* ss_set_profile(const char* i, const char* k, const char* b) {
  return fakecore::reply("ss_set_profile", {fakecore::str(i), fakecore::str(k), fakecore::str(b)});
}
void ss_clear_profile(const char* i) { fakecore::record("ss_clear_profile", {fakecore::str(i)}); }
// Answers the scripted "ss_set_geo" number, else 0.
int32_t ss_set_geo(const uint8_t* b, size_t n) {
  // The bytes are copied by length, since binary data may contain zeros. The length is logged as
  // well because a null pointer is recorded only as "<null>".
  fakecore::record("ss_set_geo", {b ? std::string(reinterpret_cast<const char*>(b), n) : std::string("<null>"),
                                  std::to_string(n)});
  const auto it = state().replies.find("ss_set_geo");
  return it != state().replies.end() && it->second ? static_cast<int32_t>(std::stol(*it->second)) : 0;
}
char* ss_geo_info(void) { return fakecore::reply("ss_geo_info"); }
void ss_clear_flows(void) { fakecore::record("ss_clear_flows", {}); }
void ss_free_string(char* s) {
  if (s == nullptr) return;
  // erase gives 0 for a pointer that was not handed out or was already released. It is counted and
  // not freed, so a double release shows up as a number the test can check instead of damaging the
  // heap.
  if (fakecore::g_live.erase(s) == 0) {
    ++state().bad_releases;
    return;
  }
  ++state().released;
  std::free(s);
}
}
