// Runs `sarn-tunneld` as a child for tests: a temporary shared root and state directory, readiness
// through NOTIFY_SOCKET, and a plain client of the control socket's frames.
#pragma once

#include <platform/testing/child_process.hpp>
#include <runtime/unique_fd.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sarn::tunnel::testing {

// The daemons under test write standard output and error to a file.
using platform::testing::ChildProcess;

// Frames of the control socket: a 4-byte big-endian length, then one JSON object.
class ControlConnection {
 public:
  // None when the socket cannot be reached.
  static std::optional<ControlConnection> open(const std::filesystem::path& socket);
  // Sends a request with a fresh "id" and waits for the reply with that id; none when the daemon
  // closed the connection or did not answer within `limit`.
  std::optional<nlohmann::json> request(nlohmann::json body, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next frame, whatever it is; none on close or time-out.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit);

 private:
  explicit ControlConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::int64_t nextId_ = 1;
};

class DaemonRunner {
 public:
  struct Options {
    std::filesystem::path program;      // sarn-tunneld
    std::optional<std::string> netns;   // run inside this network namespace
    std::vector<std::string> prefix;    // a command the daemon runs under (setpriv ...)
    std::filesystem::path sharedRoot;   // SARNVPN_SHARED_ROOT
    std::filesystem::path stateDirectory;
    std::vector<std::string> extraArguments;
    std::vector<std::string> extraEnvironment;
  };
  explicit DaemonRunner(Options options, std::filesystem::path output);

  // Waits for READY=1 on the notify socket; false (with the daemon's output in `why`) otherwise.
  bool waitReady(std::string& why, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ChildProcess& process() { return *child_; }

 private:
  UniqueFd notify_;
  std::filesystem::path notifyPath_;
  std::optional<ChildProcess> child_;
};

}  // namespace sarn::tunnel::testing
