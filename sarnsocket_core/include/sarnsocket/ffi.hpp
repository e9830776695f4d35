// The conversions and fault guards of the C interface, shared with the Android binding.
#pragma once

#include <runtime/c_boundary.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ss::ffi {

// A C text argument: null or invalid UTF-8 reads as none.
std::optional<std::string> arg(const char* text);
// The same, with none read as the empty text.
inline std::string arg_or_empty(const char* text) { return arg(text).value_or(std::string()); }

// A fresh heap copy (released with ss_free_string); a text holding a NUL byte becomes "".
inline char* to_c_string(std::string_view text) { return sarn::c_boundary::to_c_string(text); }

// Logs "[SS] PANIC in <function>: <message>" (error, target sarnsocket_core::ffi) and gives
// "err:panic:<message>".
std::string report_panic(std::string_view function, const std::string& message);

// The guards of the entry points (sarn::c_boundary): the whole call, argument conversions
// included, runs inside them. A text routine behind the reporting guard:
template <typename F>
char* reporting(std::string_view function, F&& body) noexcept {
  return sarn::c_boundary::guard([&] { return to_c_string(body()); },
                                 [&](const std::string& message) { return to_c_string(report_panic(function, message)); },
                                 static_cast<char*>(nullptr));
}

// A routine with no result behind the silent guard.
template <typename F>
void silent(F&& body) noexcept {
  sarn::c_boundary::guard(std::forward<F>(body));
}

// A scalar routine: `fallback` when it fails.
template <typename R, typename F>
R scalar(F&& body, R fallback) noexcept {
  return sarn::c_boundary::guard(std::forward<F>(body), [&](const std::string&) { return fallback; }, fallback);
}

// The routines behind the texts of the C interface, shared with the Android binding.
std::string connection_status_json();
// The one-carrier list, or none when the stored configuration yields no plan.
std::optional<std::string> carriers_json_or_none();
// ss_carriers: "[]" (and the warning line) when there is no usable configuration.
std::string carriers_json();
std::string diagnostics_json();

// The stored region and the endpoint labels of a fresh plan from the stored configuration (empty
// without a configuration or on a plan failure).
struct PlanSummary {
  std::optional<std::string> region;
  std::vector<std::string> endpoints;
  bool usable = false;
};
PlanSummary stored_plan_summary();
// ss_unseal_config's steps; none for a null or non-UTF-8 argument.
std::string unseal_config(const std::optional<std::string>& sealed_base64,
                          const std::optional<std::string>& cert_sha256_hex);

}  // namespace ss::ffi
