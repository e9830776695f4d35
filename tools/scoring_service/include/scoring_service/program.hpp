// What the stand-in services' programs share: "ADDR:PORT" and name lists on the command line, and
// serving until SIGINT or SIGTERM while printing a line per request.
#pragma once

#include "scoring_service/scoring_service.hpp"

#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::scoring {

// "ADDR:PORT" into the options' address and port; false when malformed.
bool parseListen(std::string_view text, Options& options);
// The non-empty pieces of a comma list.
std::vector<std::string> splitList(std::string_view text);
// The host's own options: --listen ADDR:PORT, --https NAME[,NAME...] and --cert-dir DIR.
struct HostArguments {
  std::vector<std::string> names;  // for the test certificate; empty: plain http
  std::string certDir;
  // Takes `arg` (and its value from `next`) when it is one of them; "bad" when its value is.
  enum class Taken { no, yes, bad };
  Taken take(const std::string& arg, const std::function<std::string()>& next, Options& options);
  bool complete() const { return names.empty() || !certDir.empty(); }
  // With names: makes a throw-away authority and a certificate for them in the folder, puts the
  // certificate in the options and prints "ca <file>", the authority to trust. Throws on failure.
  void makeCertificate(Options& options) const;
};

// Blocks SIGINT and SIGTERM in this thread and the threads it starts later; call before serving.
sigset_t blockStopSignals();
// Prints "listening <addr>:<port>", then `line` of each request as it arrives, until one of
// `signals` comes; then stops the service.
void serveUntilStopped(ScoringService& service, const Options& options, const sigset_t& signals,
                       const std::function<std::string(const RecordedRequest&)>& line);

}  // namespace sarn::scoring
