// The C functions: each body runs under a guard so that no exception crosses the C boundary.
#include "wgtcp.h"

#include "wgtcp/keys.hpp"
#include "wgtcp/service.hpp"

#include <runtime/log.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <strings.h>

namespace {

char* to_c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) text = {};
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string fault_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

template <typename Body>
char* guarded(const char* name, Body body) {
  try {
    return to_c_string(body());
  } catch (...) {
    const std::string message = fault_message();
    try {
      SARN_LOG_ERROR(wgtcp::kFfiLogTarget, "[WGTCP] PANIC in {}: {}", name, message);
      return to_c_string("err:panic:" + message);
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace

extern "C" {

char* wgtcp_start(const char* profile, uint16_t port) {
  return guarded("wgtcp_start", [&] { return wgtcp::start(profile, port); });
}

void wgtcp_stop(void) {
  try {
    wgtcp::stop();
  } catch (...) {
  }
}

char* wgtcp_status(void) {
  return guarded("wgtcp_status", [] { return wgtcp::status(); });
}

bool wgtcp_is_running(void) { return wgtcp::is_running(); }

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
