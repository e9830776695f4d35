// WgtcpClient: the typed front of the WireGuard-over-TCP service's C interface. Texts go in as
// NUL-terminated copies for one call; returned strings are copied (invalid UTF-8 becomes U+FFFD)
// and released with wgtcp_free_string. It holds no state; the service keeps all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {

struct WgtcpKeyPair {
  std::string privateKey;
  std::string publicKey;
  ~WgtcpKeyPair();  // wipes the private key
};

class WgtcpClient {
 public:
  static WgtcpClient& shared();

  WgtcpClient(const WgtcpClient&) = delete;
  WgtcpClient& operator=(const WgtcpClient&) = delete;

  // The service's reply, unchanged: "ok" or a text beginning "err:".
  std::string start(std::string_view configJSON, std::uint16_t socksPort) const;
  void stop() const;
  bool isRunning() const;
  std::string status() const;
  std::optional<WgtcpKeyPair> generateKeypair() const;

  // The key-pair reply split as the provisioning expects: none for "err:..." and for anything but
  // two non-empty pieces; the first piece ends at the first colon after a non-empty piece.
  static std::optional<WgtcpKeyPair> splitKeypair(std::string_view reply);
  // Copies and releases one returned string (none reads as the empty text).
  static std::string take(char* s);

 private:
  WgtcpClient() = default;
};

}  // namespace sarn::kit
