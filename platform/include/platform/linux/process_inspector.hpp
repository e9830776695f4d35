// ProcessInspector on Linux: sock_diag (NETLINK_SOCK_DIAG) finds a flow's socket, a scan of
// /proc/<pid>/fd finds its process, and every read about one process goes through one descriptor
// of its /proc directory, so a pid reused meanwhile fails the read instead of naming another
// program.
#pragma once

#include <platform/process_inspector.hpp>
#include <runtime/unique_fd.hpp>

#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

namespace sarn::platform::linux_impl {

class LinuxProcessInspector final : public ProcessInspector {
 public:
  struct Options {
    std::filesystem::path proc = "/proc";
    // How many pids that held a matched socket are tried before a scan of the user's processes.
    std::size_t recentPids = 32;
    // How many of the last pids handed out are tried next, for a process that has just started.
    std::size_t newPidWindow = 128;
  };

  LinuxProcessInspector() : LinuxProcessInspector(Options{}) {}
  explicit LinuxProcessInspector(Options options);

  std::optional<SocketOwner> findSocket(const FlowTuple& flow) override;
  std::optional<pid_t> processOfSocket(std::uint64_t inode, uid_t uid) override;
  std::optional<ProcessToken> token(pid_t pid) override;
  std::optional<ProcessImage> image(const ProcessToken& token) override;
  bool isRootProtected(const std::string& path, const ProcessImage& image) override;
  std::optional<std::string> flatpakInfo(const ProcessToken& token, std::size_t maxBytes) override;

 private:
  UniqueFd takeDiagSocket();
  void returnDiagSocket(UniqueFd fd);
  enum class DiagReply { found, absent, broken };
  DiagReply querySocket(int fd, const FlowTuple& flow, int family, SocketOwner& owner);
  // The descriptor number under which the process holds the socket `link`; `hint` is tried first.
  std::optional<int> holdsSocket(pid_t pid, const std::string& link, int hint) const;
  void remember(pid_t pid, int fd);
  std::optional<pid_t> lastPid() const;
  std::optional<pid_t> processOfThread(pid_t tid) const;
  // The process's /proc directory, when its token is still `token`.
  UniqueFd openProcess(const ProcessToken& token) const;

  Options options_;
  std::mutex mutex_;
  std::vector<UniqueFd> idleDiagSockets_;
  struct Recent {
    pid_t pid;
    int fd;  // where its last matched socket was
  };
  std::deque<Recent> recent_;  // most recent first
};

}  // namespace sarn::platform::linux_impl
