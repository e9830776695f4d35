/* C entry points of the packet bridge: the TUN device's packets become SOCKS5 requests.
 * The tunnel provider drives the bridge through these three calls only. */
#ifndef PACKET_BRIDGE_HEV_SOCKS5_TUNNEL_H
#define PACKET_BRIDGE_HEV_SOCKS5_TUNNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the bridge on the calling thread with the YAML configuration `config` (`config_len` bytes)
 * on the TUN descriptor `tun_fd` (IFF_TUN|IFF_NO_PI; the descriptor stays the caller's).
 * Blocks until hev_socks5_tunnel_quit(); returns 0 then, non-zero when the bridge cannot run
 * (bad configuration, bad descriptor, another bridge already running). */
int hev_socks5_tunnel_main_from_str(const unsigned char *config, unsigned int config_len, int tun_fd);

/* Makes a running hev_socks5_tunnel_main_from_str return soon. Thread-safe; does nothing when no
 * bridge runs, so a quit that comes before main was entered is not kept. A C++ host that starts main
 * on a thread of its own uses sarn::bridge::run with a StopHandle (packet_bridge/bridge.hpp). */
void hev_socks5_tunnel_quit(void);

/* The traffic counters of the running bridge, or of the last run once it ended (all 0 before the
 * first run). "tx" is what the bridge read from the TUN (the user's upload), "rx" what it wrote to
 * the TUN (the download). Any pointer may be NULL. */
void hev_socks5_tunnel_stats(size_t *tx_packets, size_t *tx_bytes, size_t *rx_packets, size_t *rx_bytes);

#ifdef __cplusplus
}
#endif

#endif
