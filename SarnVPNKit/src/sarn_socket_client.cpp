/*
 * Wraps the C functions of the socket core for C++ callers. Text going in is copied into a
 * terminated string that lasts for the call, and text coming back is released with the core's own
 * free function and made valid UTF-8. The methods keep no state in the object; they pass each call
 * on to the core.
 */
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "sarnsocket.h"

#include <runtime/c_string.hpp>
#include <runtime/utf8.hpp>

#include <nlohmann/json.hpp>

namespace sarn::kit {

// A string_view need not end in a NUL, so the text is copied. It is cut at the first NUL, where C
// would stop reading anyway.
std::string SarnSocketClient::c_arg(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

SarnSocketClient& SarnSocketClient::shared() {
  static SarnSocketClient instance;
  return instance;
}

std::string SarnSocketClient::take(char* s) { return sarn::utf8::lossy(sarn::take(s, ss_free_string)); }

std::string SarnSocketClient::coreString(char* (*function)()) { return take(function()); }

void SarnSocketClient::loadConfig(std::string_view configJSON) const { ss_load_config(c_arg(configJSON).c_str()); }

std::string SarnSocketClient::unsealConfig(std::string_view sealed, std::string_view certSHA256Hex) const {
  // Both temporary strings live until the full expression ends, so their pointers stay valid while
  // the core reads them.
  return take(ss_unseal_config(c_arg(sealed).c_str(), c_arg(certSHA256Hex).c_str()));
}

void SarnSocketClient::setRegion(std::string_view region) const { ss_set_region(c_arg(region).c_str()); }
void SarnSocketClient::setClientId(std::string_view clientId) const { ss_set_client_id(c_arg(clientId).c_str()); }
void SarnSocketClient::setCdnAllowed(bool allowed) const { ss_set_cdn_allowed(allowed ? 1 : 0); }
void SarnSocketClient::setApp(std::string_view app) const { ss_set_app(c_arg(app).c_str()); }
void SarnSocketClient::setTimezone(std::string_view tz) const { ss_set_timezone(c_arg(tz).c_str()); }

std::string SarnSocketClient::start(std::uint16_t socksPort) const { return take(ss_start(socksPort)); }
void SarnSocketClient::stop() const { ss_stop(); }

bool SarnSocketClient::isRunning() const { return ss_is_running(); }
std::uint16_t SarnSocketClient::socksPort() const { return ss_socks_port(); }
std::string SarnSocketClient::raceStatus() const { return coreString(ss_get_race_status); }
std::string SarnSocketClient::carriers() const { return coreString(ss_carriers); }
std::string SarnSocketClient::runDiagnostics() const { return coreString(ss_run_diagnostics); }
std::string SarnSocketClient::connectionStatus() const { return coreString(ss_connection_status); }

std::string SarnSocketClient::activeCarrier() const {
  // Status text that is not a JSON object, or has no string under "carrier", gives an empty result
  // instead of an exception.
  const auto doc = nlohmann::json::parse(connectionStatus(), nullptr, false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("carrier");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace sarn::kit
