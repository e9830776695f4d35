/*
 * Ignores SIGPIPE process-wide, so writes to a closed peer fail with EPIPE.
 */
#include "runtime/process_signals.hpp"

#include <signal.h>

namespace sarn {

void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace sarn
