/* The WireGuard-over-TCP service's C interface. Every returned string is owned by the caller and
 * released with wgtcp_free_string exactly once. All functions may be called from any thread. */
#ifndef WGTCP_H
#define WGTCP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the service with a JSON profile and a local SOCKS5 port on 127.0.0.1. Blocks until the
 * carrier reaches the server or the start limit passes. Returns "ok" or a text beginning "err:". */
char* wgtcp_start(const char* profile, uint16_t port);

/* Stops the service if it runs; the status becomes "stopped". */
void wgtcp_stop(void);

/* "connected", "stopped", "failed: <reason>", or "" before the first start or stop. */
char* wgtcp_status(void);

bool wgtcp_is_running(void);

/* A fresh key pair: private key Base64, ":", public key Base64. */
char* wgtcp_generate_keypair(void);

/* Wipes and releases a string returned above; null is ignored. */
void wgtcp_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif
