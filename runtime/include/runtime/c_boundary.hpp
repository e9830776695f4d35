// The one guard of the project's C and JNI entry points: no exception (out of memory included)
// crosses into the host. The body holds the whole call, its argument conversions too.
//
//   char* ss_x(const char* a) {
//     return sarn::c_boundary::guard(
//         [&] { return to_c_string(work(arg(a))); },
//         [&](const std::string& message) { return to_c_string("err:panic:" + message); },
//         static_cast<char*>(nullptr));
//   }
#pragma once

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace sarn::c_boundary {

// The message of a failure: its what() text, a thrown text, or "unknown panic".
inline std::string panic_message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown panic";
  } catch (...) {
  }
  return "unknown panic";
}

// Runs `body`. When it throws, the result is `on_fault(message)`; when that throws too (out of
// memory while reporting), `last_resort`.
template <typename R, typename Body, typename OnFault>
R guard(Body&& body, OnFault&& on_fault, R last_resort) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      return on_fault(panic_message(std::current_exception()));
    } catch (...) {
      return last_resort;
    }
  }
}

// The same for an entry point that returns nothing: a failure is dropped.
template <typename Body>
void guard(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// A heap copy for a C caller, released with free(); a text holding a NUL byte becomes "" (a C
// caller could not see past it). Null only when out of memory.
inline char* to_c_string(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) text = {};
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace sarn::c_boundary
