/* A C host of the service's interface: the calls that need no server. */
#include "wgtcp.h"

#include <stdio.h>
#include <string.h>

/* Runs its checks in order in one process and counts mismatches rather than stopping, so the exit
   code covers the whole sequence; the fresh-state checks must come before any start or stop. */
static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char* s = wgtcp_status();
  expect(s != NULL && strcmp(s, "") == 0, "fresh status is empty");
  wgtcp_free_string(s);

  bool running = wgtcp_is_running();
  expect(!running, "not running in a fresh process");

  char* r = wgtcp_start(NULL, 1080);
  expect(r != NULL && strcmp(r, "err:config-string:null-or-invalid-utf8") == 0, "null profile");
  wgtcp_free_string(r);

  r = wgtcp_start("{\"private_key\": 1}", 0);
  /* The 11 characters include the second colon, so the "err:config-string:" answer above would not
     match. */
  expect(r != NULL && strncmp(r, "err:config:", 11) == 0, "bad profile is a config error");
  wgtcp_free_string(r);
  s = wgtcp_status();
  expect(s != NULL && strncmp(s, "failed: config:", 15) == 0, "status after a bad profile");
  wgtcp_free_string(s);

  char* kp = wgtcp_generate_keypair();
  /* 44 + 1 + 44 = 89: two base64 texts of 32-byte keys, with the first colon at index 44. */
  expect(kp != NULL && strlen(kp) == 89 && kp[44] == ':' && strchr(kp, ':') == kp + 44, "key pair shape");
  wgtcp_free_string(kp);

  wgtcp_stop();
  /* Stop replaces the failure status left by the bad profile. */
  s = wgtcp_status();
  expect(s != NULL && strcmp(s, "stopped") == 0, "stopped after stop");
  wgtcp_free_string(s);
  wgtcp_free_string(NULL);

  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
