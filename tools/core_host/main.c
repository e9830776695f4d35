/* sarn-core-host: a host of the tunnel core over its C interface, as the tunnel daemon drives it.
 *   sarn-core-host <config file> [socks port]
 * Starts the core, prints "start: <result>" and "socks 127.0.0.1:<port>", then reads commands from
 * standard input, one a line: status, race, carriers, flows, stats, rules, deny <host>,
 * allow <host>, blocking on|off, quit. End of input stops the core. */
#include "sarnsocket.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *read_file(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 1 << 20;
  char *buf = malloc(cap + 1);
  size_t n = buf ? fread(buf, 1, cap, f) : 0;
  fclose(f);
  if (buf) buf[n] = '\0';
  return buf;
}

static void show(const char *what, char *s) {
  printf("%s: %s\n", what, s ? s : "(null)");
  fflush(stdout);
  ss_free_string(s);
}

int main(int argc, char **argv) {
  /* A host of the core ignores SIGPIPE, as the daemon does: the core's relays write into sockets
   * whose peer may have gone and take EPIPE as that peer's end. */
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: sarn-core-host <config file> [socks port]\n");
    return 2;
  }
  char *config = read_file(argv[1]);
  if (config == NULL) {
    fprintf(stderr, "sarn-core-host: cannot read %s\n", argv[1]);
    return 2;
  }
  const long port = argc == 3 ? strtol(argv[2], NULL, 10) : 1080;
  if (port < 0 || port > 65535) {
    fprintf(stderr, "sarn-core-host: bad port %s\n", argv[2]);
    return 2;
  }
  ss_load_config(config);
  free(config);
  char *started = ss_start((uint16_t)port);
  const int ok = started != NULL && strncmp(started, "ok:", 3) == 0;
  show("start", started);
  if (!ok) return 1;
  printf("socks 127.0.0.1:%u\n", (unsigned)ss_socks_port());
  fflush(stdout);

  char line[1024];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "quit") == 0) break;
    if (strcmp(line, "status") == 0) show("status", ss_connection_status());
    else if (strcmp(line, "race") == 0) show("race", ss_get_race_status());
    else if (strcmp(line, "carriers") == 0) show("carriers", ss_carriers());
    else if (strcmp(line, "flows") == 0) show("flows", ss_get_flows());
    else if (strcmp(line, "stats") == 0) show("stats", ss_get_block_stats());
    else if (strcmp(line, "rules") == 0) show("rules", ss_get_user_rules());
    else if (strncmp(line, "deny ", 5) == 0) show("deny", ss_set_user_rule(line + 5, "deny"));
    else if (strncmp(line, "allow ", 6) == 0) show("allow", ss_set_user_rule(line + 6, "allow"));
    else if (strcmp(line, "blocking on") == 0) ss_set_blocking_enabled(1);
    else if (strcmp(line, "blocking off") == 0) ss_set_blocking_enabled(0);
    else if (line[0] != '\0') fprintf(stderr, "sarn-core-host: unknown command '%s'\n", line);
  }
  ss_stop();
  printf("stopped\n");
  return 0;
}
