/*
 * Wraps the C functions of wgtcp.h: text goes in as C strings, and replies come back through
 * take(), which pairs them with wgtcp_free_string and passes them through utf8::lossy. start() and
 * generateKeypair() overwrite their local copy of the key text before returning, and WgtcpKeyPair
 * overwrites its private key on destruction.
 */
#include "SarnVPNKit/wgtcp_client.hpp"

#include "wgtcp.h"

#include <runtime/c_string.hpp>
#include <runtime/utf8.hpp>

#include <cstring>  // explicit_bzero

namespace sarn::kit {

WgtcpKeyPair::~WgtcpKeyPair() { explicit_bzero(privateKey.data(), privateKey.size()); }

WgtcpClient& WgtcpClient::shared() {
  static WgtcpClient instance;
  return instance;
}

std::string WgtcpClient::take(char* s) { return sarn::utf8::lossy(sarn::take(s, wgtcp_free_string)); }

std::string WgtcpClient::start(std::string_view configJSON, std::uint16_t socksPort) const {
  std::string arg(configJSON);
  std::string reply = take(wgtcp_start(arg.c_str(), socksPort));
  explicit_bzero(arg.data(), arg.size());  // the profile holds the private key
  return reply;
}

void WgtcpClient::stop() const { wgtcp_stop(); }

bool WgtcpClient::isRunning() const { return wgtcp_is_running(); }

std::string WgtcpClient::status() const { return take(wgtcp_status()); }

// Splits at the first colon after the leading ones and keeps later colons in the public key:
// "::a:b:c" gives i = 2, private key "a" and public key "b:c". An "err:" reply, or nothing after
// the colon as in "a:", gives nullopt.
std::optional<WgtcpKeyPair> WgtcpClient::splitKeypair(std::string_view reply) {
  if (reply.starts_with("err:")) return std::nullopt;
  std::size_t i = 0;
  while (i < reply.size() && reply[i] == ':') ++i;  // empty leading pieces are ignored
  const std::size_t colon = reply.find(':', i);
  if (i == reply.size() || colon == std::string_view::npos) return std::nullopt;
  std::size_t rest = colon + 1;
  if (rest >= reply.size()) return std::nullopt;
  WgtcpKeyPair pair;
  pair.privateKey = std::string(reply.substr(i, colon - i));
  pair.publicKey = std::string(reply.substr(rest));
  return pair;
}

std::optional<WgtcpKeyPair> WgtcpClient::generateKeypair() const {
  std::string reply = take(wgtcp_generate_keypair());
  auto pair = splitKeypair(reply);
  explicit_bzero(reply.data(), reply.size());
  return pair;
}

}  // namespace sarn::kit
