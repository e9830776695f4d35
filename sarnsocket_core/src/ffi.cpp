/*
 * Gives a host application a C interface to the core. Each call converts its C strings to checked
 * C++ values, does its work inside one of the wrappers reporting, silent or scalar, and passes on
 * to the process-wide Core or to the blocklist, flow, geo and control modules. Text results use an
 * "err:" prefix for failures, and reports are JSON. Settings are stored in the shared core state,
 * where the status and plan reports read them back.
 */
#include "sarnsocket.h"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/config.hpp"
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/ffi.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/text.hpp"
#include "sarnsocket/unseal.hpp"

#include <runtime/log.hpp>
#include <runtime/utf8.hpp>
#include <runtime/base64.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

namespace ss::core {

// A function-local static is initialized once even if two host threads make their first call
// together; later calls get the same object.
Core& process_core() {
  // Made by the first call through the C interface; destroyed, its runs stopped and joined, when
  // the library unloads.
  static Core core;
  return core;
}

}  // namespace ss::core

namespace ss::ffi {
namespace {

core::CoreState& core_state() { return core::process_core().state(); }

constexpr std::string_view kLog = "sarnsocket_core::ffi";

// Invalid UTF-8 inside a value is replaced rather than thrown as an exception, so one bad string
// cannot lose a whole report. The -1 keeps the output on a single line.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// Null and invalid UTF-8 both give nullopt, so callers cannot tell them apart. The text is copied,
// so the host may release its buffer once the call returns.
std::optional<std::string> arg(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!sarn::utf8::valid(s)) return std::nullopt;
  return std::string(s);
}

// The "err:" prefix lets a host handle this like other failures, while "panic:" sets it apart: the
// message "boom" becomes "err:panic:boom".
std::string report_panic(std::string_view function, const std::string& message) {
  SARN_LOG_ERROR(kLog, "[SS] PANIC in {}: {}", function, message);
  return "err:panic:" + message;
}

std::string connection_status_json() {
  auto& state = core_state();
  const bool running = state.running.load();
  nlohmann::json j = {{"carrier", state.active_carrier.get().value_or("")}, {"running", running}};
  return dump(j);
}

// The plan is built again from the stored config on each call, so it reflects the current region,
// client id and time zone. `usable` needs both a successful build and at least one endpoint; the
// region is filled in even when there is no config.
PlanSummary stored_plan_summary() {
  PlanSummary v;
  auto& state = core_state();
  v.region = state.get_region();
  if (auto text = state.config.get()) {
    auto built = config::build_endpoints(*text, v.region, state.client_id(), state.get_timezone());
    if (built.ok() && !built.plan->endpoints.empty()) {
      v.usable = true;
      for (const auto& e : built.plan->endpoints) v.endpoints.push_back(e.label());
    }
  }
  return v;
}

// One fixed entry stands for the whole plan, however many endpoints it has; only the region
// varies. Without a usable plan the result is nullopt, which leaves the fallback to the caller.
std::optional<std::string> carriers_json_or_none() {
  const auto v = stored_plan_summary();
  if (!v.usable) return std::nullopt;
  nlohmann::json carrier = {{"desc", "Web (port 80)"},
                            {"id", "http"},
                            {"name", "HTTP"},
                            {"region", v.region.value_or("")},
                            {"transport", "http"}};
  return dump(nlohmann::json::array({carrier}));
}

// An unusable config gives an empty JSON array and a log warning, not an "err:" text, so the host
// can parse the result in the same way.
std::string carriers_json() {
  if (auto j = carriers_json_or_none()) return std::move(*j);
  SARN_LOG_WARN(kLog, "[SS] ss_carriers: no usable config \u2014 empty carrier list");
  return "[]";
}

// Unlike the carrier list, this still returns a full object without a usable plan; the endpoint
// list is then simply empty.
std::string diagnostics_json() {
  const auto v = stored_plan_summary();
  const bool running = core_state().running.load();  // read after the plan was built
  return dump({{"endpoints", v.endpoints}, {"region", v.region.value_or("")}, {"running", running}});
}

// The checks run in order and each has its own text: a missing or non-UTF-8 argument, then bad
// base64, then the reason given by open_sealed_config. Success returns the config text without an
// "ok:" prefix, so a host must look for "err:".
std::string unseal_config(const std::optional<std::string>& sealed_base64,
                          const std::optional<std::string>& cert_sha256_hex) {
  if (!sealed_base64 || !cert_sha256_hex) return "err:null-argument";
  // Trimming first lets sealed text that was pasted with a trailing newline still decode.
  auto sealed = sarn::base64::decode(sarn::utf8::trim_space(*sealed_base64));
  if (!sealed) return "err:bad-base64";
  const auto digest = unseal::digest_from_hex(*cert_sha256_hex);
  auto r = unseal::open_sealed_config(*sealed, digest);
  if (!r.ok()) return "err:" + r.error;
  return std::move(*r.text);
}

}  // namespace ss::ffi

using namespace ss;

extern "C" {

char* ss_start(uint16_t socks_port) {
  return ffi::reporting("ss_start", [&] {
    // The carrier is dereferenced only after ok(). A start on a carrier named "http" returns
    // "ok:http".
    auto r = core::process_core().start(socks_port);
    return r.ok() ? "ok:" + *r.carrier : "err:" + r.error;
  });
}

void ss_stop(void) {
  ffi::silent([] { core::process_core().stop(); });
}

bool ss_is_running(void) {
  return ffi::scalar([] { return ffi::core_state().running.load(); }, false);
}

uint16_t ss_socks_port(void) {
  return ffi::scalar([] { return ffi::core_state().socks_port.load(); }, std::uint16_t{0});
}

void ss_load_config(const char* config_json) {
  ffi::silent([&] {
    auto text = ffi::arg(config_json);
    // Null or malformed text leaves the config stored earlier in place.
    if (!text) return;
    // The flags must be read before the next statement moves the text away. The separate wrapper
    // keeps this step apart from storing the config.
    ffi::silent([&] { ctl::load_config_flags(*text); });
    ffi::core_state().config.set(std::move(*text));
  });
}

char* ss_unseal_config(const char* sealed_base64, const char* cert_sha256_hex) {
  return ffi::reporting("ss_unseal_config",
                        [&] { return ffi::unseal_config(ffi::arg(sealed_base64), ffi::arg(cert_sha256_hex)); });
}

void ss_set_region(const char* region) {
  ffi::silent([&] {
    auto text = ffi::arg(region);
    // Null, malformed and empty text all clear the region, so this is also the way to unset it.
    if (text && !text->empty())
      ffi::core_state().region.set(std::move(*text));
    else
      ffi::core_state().region.clear();
  });
}

void ss_set_timezone(const char* tz) {
  ffi::silent([&] { ffi::core_state().set_timezone(ffi::arg_or_empty(tz)); });
}

void ss_set_client_id(const char* client_id) {
  ffi::silent([&] {
    auto text = ffi::arg(client_id);
    // Here null, malformed or empty text is ignored and the earlier id stays, unlike the region,
    // which is cleared.
    if (text && !text->empty()) ffi::core_state().set_client_id(*text);
  });
}

void ss_set_app(const char* app) {
  ffi::silent([&] { ctl::set_app_tag(ffi::arg_or_empty(app)); });
}

void ss_set_cdn_allowed(int32_t allowed) {
  ffi::silent([&] { ffi::core_state().cdn_allowed.store(allowed != 0); });
}

// Nothing is stored: empty, "auto" and "http" are accepted quietly, and another name only produces
// a warning.
void ss_set_protocol_filter(const char* protocol) {
  ffi::silent([&] {
    const auto text = ffi::arg_or_empty(protocol);
    if (text.empty() || text == "auto" || text == "http") return;
    SARN_LOG_WARN("sarnsocket_core::ffi", "[SS] protocol filter '{}' unknown to this core; ignoring", text);
  });
}

char* ss_connection_status(void) {
  return ffi::reporting("ss_connection_status", [] { return ffi::connection_status_json(); });
}

char* ss_get_active_carrier(void) {
  // When no carrier name is stored, the result is an empty string, not an error text.
  return ffi::reporting("ss_get_active_carrier", [] { return ffi::core_state().active_carrier.get().value_or(""); });
}

char* ss_get_race_status(void) {
  return ffi::reporting("ss_get_race_status", [] { return ffi::core_state().race_status.get().value_or(""); });
}

char* ss_carriers(void) {
  return ffi::reporting("ss_carriers", [] { return ffi::carriers_json(); });
}

char* ss_run_diagnostics(void) {
  return ffi::reporting("ss_run_diagnostics", [] { return ffi::diagnostics_json(); });
}

char* ss_drain_notes(void) {
  return ffi::reporting("ss_drain_notes", [] { return ctl::drain_notes(); });
}

void ss_set_blocking_enabled(int32_t enabled) {
  ffi::silent([&] {
    // Modules are wired before the blocklist is changed, here and in both user-rule setters; keep
    // that order.
    core::wire_modules();
    blocklist::set_blocking_enabled(enabled != 0);
  });
}

char* ss_set_blocklist(const char* json) {
  return ffi::reporting("ss_set_blocklist", [&] { return blocklist::install_json(ffi::arg_or_empty(json)); });
}

char* ss_get_block_stats(void) {
  return ffi::reporting("ss_get_block_stats", [] { return blocklist::stats_json(); });
}

void ss_clear_block_history(void) {
  ffi::silent([] { blocklist::clear_history(); });
}

char* ss_set_user_rule(const char* host, const char* verdict) {
  return ffi::reporting("ss_set_user_rule", [&] {
    core::wire_modules();
    return blocklist::set_user_rule(ffi::arg_or_empty(host), ffi::arg_or_empty(verdict));
  });
}

char* ss_set_user_rules(const char* json) {
  return ffi::reporting("ss_set_user_rules", [&] {
    core::wire_modules();
    return blocklist::set_user_rules(ffi::arg_or_empty(json));
  });
}

char* ss_get_user_rules(void) {
  return ffi::reporting("ss_get_user_rules", [] { return blocklist::user_rules_json(); });
}

char* ss_set_auto_rules(const char* json) {
  return ffi::reporting("ss_set_auto_rules", [&] { return blocklist::set_auto_rules(ffi::arg_or_empty(json)); });
}

char* ss_get_flows(void) {
  return ffi::reporting("ss_get_flows", [] { return flows::to_json(); });
}

void ss_clear_flows(void) {
  ffi::silent([] { flows::clear(); });
}

char* ss_set_profile(const char* id, const char* kind, const char* body) {
  return ffi::reporting("ss_set_profile", [&] {
    return blocklist::set_profile(ffi::arg_or_empty(id), ffi::arg_or_empty(kind), ffi::arg_or_empty(body));
  });
}

void ss_clear_profile(const char* id) {
  ffi::silent([&] { blocklist::clear_profile(ffi::arg_or_empty(id)); });
}

int32_t ss_set_geo(const uint8_t* bytes, size_t len) {
  // A null pointer or a zero length means clear. Both are passed on as (nullptr, 0), so a valid
  // pointer with length 0 also clears. The last argument of scalar follows the same choice: 0 when
  // clearing, -2 when loading.
  const bool clearing = bytes == nullptr || len == 0;
  return ffi::scalar([&] { return geo::set_geo(clearing ? nullptr : bytes, clearing ? 0 : len); },
                     clearing ? std::int32_t{0} : std::int32_t{-2});
}

char* ss_geo_info(void) {
  return ffi::reporting("ss_geo_info", [] { return geo::info_json(); });
}

// The pointer goes to std::free, so it must come from the C allocator and be released once; null
// is harmless.
void ss_free_string(char* s) { std::free(s); }

}  // extern "C"
