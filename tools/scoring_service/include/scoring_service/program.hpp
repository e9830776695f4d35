// What the stand-in programs share: their common options (--listen, --https, --cert-dir), the
// throw-away authority, serving until SIGINT or SIGTERM with one printed line per request, and, for
// their tests, a child process whose output is read line by line.
#pragma once

#include "scoring_service/scoring_service.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sarn::scoring::program {

std::vector<std::string> splitList(const std::string& s);

struct Common {
  std::vector<std::string> names;  // --https
  std::string certDir;             // --cert-dir

  // Takes `arg` when it is one of the common options, reading its value through `next`; throws
  // std::invalid_argument for a bad value.
  bool take(const std::string& arg, const std::function<std::string()>& next, Options& server);
  bool valid() const { return names.empty() || !certDir.empty(); }
};

// Makes the authority when --https was given (printing "ca <file>"), starts the service through
// `start` with the signals blocked for its threads, prints "listening <addr>:<port>" and `line` of
// each request, and returns 0 once SIGINT or SIGTERM arrives (1 when it cannot start).
int serve(const char* name, const Common& common, Options server, const std::function<ScoringService&(const Options&)>& start,
          const std::function<std::string(const RecordedRequest&)>& line);

// A program started for a test, its standard output readable line by line; ended with SIGTERM.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends SIGTERM and waits; the exit status as waitpid gives it.
  int terminate();

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace sarn::scoring::program
