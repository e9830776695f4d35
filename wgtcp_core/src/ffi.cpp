// The C functions: each body runs under a guard so that no exception crosses the C boundary.
#include "wgtcp.h"

#include "wgtcp/keys.hpp"
#include "wgtcp/service.hpp"

#include <runtime/c_boundary.hpp>
#include <runtime/log.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

namespace {

using sarn::c_boundary::to_c_string;

// The reporting guard: a fault is logged and answered "err:panic:<message>".
template <typename Body>
char* guarded(const char* name, Body body) noexcept {
  return sarn::c_boundary::guard(
      [&] { return to_c_string(body()); },
      [&](const std::string& message) {
        SARN_LOG_ERROR(wgtcp::kFfiLogTarget, "[WGTCP] PANIC in {}: {}", name, message);
        return to_c_string("err:panic:" + message);
      },
      static_cast<char*>(nullptr));
}

}  // namespace

extern "C" {

char* wgtcp_start(const char* profile, uint16_t port) {
  return guarded("wgtcp_start", [&] { return wgtcp::start(profile, port); });
}

void wgtcp_stop(void) {
  sarn::c_boundary::guard([] { wgtcp::stop(); });
}

char* wgtcp_status(void) {
  return guarded("wgtcp_status", [] { return wgtcp::status(); });
}

bool wgtcp_is_running(void) {
  return sarn::c_boundary::guard([] { return wgtcp::is_running(); }, [](const std::string&) { return false; }, false);
}

char* wgtcp_generate_keypair(void) {
  std::string text;
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{text};  // our copy holds the private key; the caller's copy is the one that lives on
  return guarded("wgtcp_generate_keypair", [&] {
    wgtcp::KeyPairText pair = wgtcp::generate_keypair();
    text.reserve(pair.private_key.size() + 1 + pair.public_key.size());
    text += pair.private_key;
    text += ':';
    text += pair.public_key;
    return std::string_view(text);
  });
}

void wgtcp_free_string(char* s) {
  if (s == nullptr) return;
  explicit_bzero(s, std::strlen(s));
  std::free(s);
}

}  // extern "C"
