// The profile of one WireGuard-over-TCP client run, read from JSON (the start call's text) or from
// a TOML file, and validated with the service's texts.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/keys.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wgtcp {

std::string default_socks_listen();  // "127.0.0.1:1080"

struct Config {
  std::string private_key;
  std::string peer_public_key;
  std::optional<std::string> preshared_key;
  std::string endpoint;  // host:port of the server's TCP carrier
  asio::ip::address address;
  std::uint8_t prefix_len = 24;
  asio::ip::address gateway;
  std::string socks_listen = default_socks_listen();
  std::uint64_t mtu = 1380;
  std::uint16_t persistent_keepalive = 25;

  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) = default;
  ~Config();  // wipes the key texts

  // The JSON form: an object, or an array of 7..10 values in field order. Reading does not validate.
  static Result<Config> from_json(std::string_view text);
  // Reads a TOML file, then validates.
  static Result<Config> load(const std::filesystem::path& path);

  Result<void> validate_public() const;
  Result<Key> private_key_bytes() const;
  Result<Key> peer_public_key_bytes() const;
  // No key when absent or empty.
  Result<std::optional<Key>> preshared_key_bytes() const;
};

}  // namespace wgtcp
