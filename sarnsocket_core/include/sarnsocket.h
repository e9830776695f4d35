/* The tunnel core's C interface.
 *
 * Text arguments are NUL-terminated UTF-8; a null pointer or invalid UTF-8 reads as the empty text
 * unless a function says otherwise, and the core copies what it keeps. Every returned char * is a
 * fresh heap string, never null, that the caller releases exactly once with ss_free_string.
 * Every function may be called from any thread. */
#ifndef SARNSOCKET_H
#define SARNSOCKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lifecycle. ss_start blocks up to 90 s: "ok:http:<host>:<port>" or "err:<reason>". */
char *ss_start(uint16_t socks_port);
void ss_stop(void);
bool ss_is_running(void);
uint16_t ss_socks_port(void);

/* Configuration and settings read at the next start. */
void ss_load_config(const char *config_json);
char *ss_unseal_config(const char *sealed_base64, const char *cert_sha256_hex);
void ss_set_region(const char *region);
void ss_set_timezone(const char *tz);
void ss_set_client_id(const char *client_id);
void ss_set_app(const char *app);
void ss_set_cdn_allowed(int32_t allowed);
void ss_set_protocol_filter(const char *protocol);

/* Status. */
char *ss_connection_status(void);
char *ss_get_active_carrier(void);
char *ss_get_race_status(void);
char *ss_carriers(void);
char *ss_run_diagnostics(void);
char *ss_drain_notes(void);

/* Traffic policy. */
void ss_set_blocking_enabled(int32_t enabled);
char *ss_set_blocklist(const char *json);
char *ss_get_block_stats(void);
void ss_clear_block_history(void);
char *ss_set_user_rule(const char *host, const char *verdict);
char *ss_set_user_rules(const char *json);
char *ss_get_user_rules(void);
char *ss_set_auto_rules(const char *json);
char *ss_get_flows(void);
void ss_clear_flows(void);
char *ss_set_profile(const char *id, const char *kind, const char *body);
void ss_clear_profile(const char *id);
int32_t ss_set_geo(const uint8_t *bytes, size_t len);
char *ss_geo_info(void);

void ss_free_string(char *s);

#ifdef __cplusplus
}
#endif

#endif /* SARNSOCKET_H */
