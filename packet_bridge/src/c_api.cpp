/*
 * Exposes the bridge to C callers: one function takes a configuration text and a tunnel descriptor
 * and returns the bridge's result, one asks the bridge to quit, and one copies out its counters.
 */
#include "packet_bridge/hev_socks5_tunnel.h"

#include "packet_bridge/bridge.hpp"

// No exception crosses into the C caller.
extern "C" int hev_socks5_tunnel_main_from_str(const unsigned char* config, unsigned int config_len, int tun_fd) {
  try {
    // A null pointer is accepted only with length 0, and then counts as an empty text.
    if (!config && config_len != 0) return -1;
    std::string_view text(reinterpret_cast<const char*>(config), config ? config_len : 0);
    return sarn::bridge::run(text, tun_fd);
  } catch (...) {
    return -1;
  }
}

extern "C" void hev_socks5_tunnel_quit(void) {
  try {
    sarn::bridge::quit();
  } catch (...) {
  }
}

extern "C" void hev_socks5_tunnel_stats(size_t* tx_packets, size_t* tx_bytes, size_t* rx_packets, size_t* rx_bytes) {
  const sarn::bridge::Stats s = sarn::bridge::stats();
  if (tx_packets) *tx_packets = static_cast<size_t>(s.tx_packets);
  if (tx_bytes) *tx_bytes = static_cast<size_t>(s.tx_bytes);
  if (rx_packets) *rx_packets = static_cast<size_t>(s.rx_packets);
  if (rx_bytes) *rx_bytes = static_cast<size_t>(s.rx_bytes);
}
