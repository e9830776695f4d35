// The conversions and fault guards of the C interface, shared with the Android binding.
#pragma once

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
char* to_c_string(std::string_view text);

// The message of the failure in flight: its what() text, or "unknown panic".
std::string panic_message(std::exception_ptr e);
// Logs "[SS] PANIC in <function>: <message>" (error, target sarnsocket_core::ffi) and gives
// "err:panic:<message>".
std::string report_panic(std::string_view function, std::exception_ptr e);

// Runs a text-returning routine behind the reporting guard.
template <typename F>
char* reporting(std::string_view function, F&& body) noexcept {
  try {
    return to_c_string(body());
  } catch (...) {
    try {
      return to_c_string(report_panic(function, std::current_exception()));
    } catch (...) {
      return nullptr;  // out of memory while reporting
    }
  }
}

// Runs a void routine behind the silent guard.
template <typename F>
void silent(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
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
