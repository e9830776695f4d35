// What the stand-in services' programs share: their common options (--listen ADDR:PORT, --https
// NAME[,NAME...], --cert-dir DIR), the throw-away authority, and serving until SIGINT or SIGTERM
// with one printed line per request.
#pragma once

#include "scoring_service/scoring_service.hpp"

#include <functional>
#include <string>
#include <vector>

namespace sarn::scoring::program {

struct Common {
  std::vector<std::string> names;  // --https: for the test certificate; empty: plain http
  std::string certDir;             // --cert-dir

  // Takes `arg` when it is one of the common options, reading its value through `next`; throws
  // std::invalid_argument for a bad value.
  bool take(const std::string& arg, const std::function<std::string()>& next, Options& server);
  bool valid() const { return names.empty() || !certDir.empty(); }
};

// Makes the authority and certificate when --https was given (printing "ca <file>", the authority
// to trust), starts the service through `start` with SIGINT and SIGTERM blocked for its threads,
// prints "listening <addr>:<port>" and then the method and path of each request (never a body: the
// services' bodies carry codes, keys and signed transactions), and returns 0 once SIGINT or SIGTERM
// arrives; 1, with a message naming `program`, when it cannot start.
int serve(const char* program, const Common& common, Options server,
          const std::function<ScoringService&(const Options&)>& start);

}  // namespace sarn::scoring::program
