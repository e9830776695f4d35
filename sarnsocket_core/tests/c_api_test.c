/* A plain C host of the core: loads a configuration, starts, prints the status, stops.
 *   c_api_test <config file> ok|err   (the start result expected) */
#include "sarnsocket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *read_file(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  /* One byte stays free for the terminator, so a longer file is cut to 65535 bytes. The caller
     frees the result. */
  char *buf = malloc(65536);
  size_t n = buf ? fread(buf, 1, 65535, f) : 0;
  fclose(f);
  if (buf) buf[n] = '\0';
  return buf;
}

/* Takes ownership of s. The flag needs the exact text "running":true without a space, so NULL
   gives 0. */
static int print_and_free(const char *what, char *s) {
  int running = s != NULL && strstr(s, "\"running\":true") != NULL;
  printf("%s: %s\n", what, s ? s : "(null)");
  ss_free_string(s);
  return running;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_test <config file> ok|err\n");
    return 2;
  }
  char *config = read_file(argv[1]);
  if (config == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  /* Any word other than ok means that the start is expected to fail. */
  const int expect_ok = strcmp(argv[2], "ok") == 0;
  int failures = 0;

  ss_set_client_id("c-host");
  ss_set_timezone("Europe/Berlin");
  ss_load_config(config);
  free(config);

  print_and_free("status before start", ss_connection_status());
  char *started = ss_start(0);
  printf("start: %s\n", started);
  /* Eight is the length of "ok:http:", so whatever follows that prefix is ignored. */
  const int ok = strncmp(started, "ok:http:", 8) == 0;
  ss_free_string(started);
  if (ok != expect_ok) {
    fprintf(stderr, "unexpected start result\n");
    failures++;
  }
  const int running = print_and_free("status", ss_connection_status());
  /* The status text and ss_is_running must both agree with the start result, also after a failed
     start; the port must be nonzero only after success. */
  if (running != ok || (ok && ss_socks_port() == 0) || ss_is_running() != (ok != 0)) failures++;
  print_and_free("race", ss_get_race_status());
  print_and_free("carriers", ss_carriers());
  print_and_free("diagnostics", ss_run_diagnostics());

  ss_stop();
  /* Reached after a failed start too, so stopping must leave both views at not running in either
     case. */
  if (print_and_free("status after stop", ss_connection_status()) || ss_is_running()) failures++;
  printf("%s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
