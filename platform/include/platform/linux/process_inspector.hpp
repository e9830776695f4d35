// ProcessInspector on Linux: sock_diag (NETLINK_SOCK_DIAG) finds a flow's socket, a scan of
// /proc/<pid>/fd finds its process, and every read about one process goes through one descriptor
// of its /proc directory, so a pid reused meanwhile fails the read instead of naming another
// program.
#pragma once

#include <platform/process_inspector.hpp>
#include <runtime/unique_fd.hpp>

#include <atomic>
#include <array>
#include <deque>
#include <memory>
#include <filesystem>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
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
  std::optional<pid_t> recentProcessOfSocket(std::uint64_t inode, uid_t uid) override;
  std::optional<ProcessToken> token(pid_t pid) override;
  std::optional<ProcessImage> image(const ProcessToken& token) override;
  bool isRootProtected(const std::string& path, const ProcessImage& image) override;
  std::optional<std::string> flatpakInfo(const ProcessToken& token, std::size_t maxBytes) override;

 private:
  UniqueFd takeDiagSocket();
  void returnDiagSocket(UniqueFd fd);
  enum class DiagReply { found, absent, broken };
  DiagReply querySocket(int fd, const FlowTuple& flow, int family, SocketOwner& owner);
  // A process that held a matched socket, kept open: its next flow is usually found through the
  // descriptor number it used last, and its token is read without opening it again. Reads
  // through these descriptors fail once the process has ended, so a reused pid never answers
  // for it.
  struct Known {
    pid_t pid = 0;
    UniqueFd dir;  // /proc/<pid>
    UniqueFd fds;  // /proc/<pid>/fd
    UniqueFd status;  // /proc/<pid>/status: read again from its start, the kernel writes it anew
    // The descriptor numbers of its last matched sockets, newest at `nextHint - 1`: threads
    // opening flows side by side each reuse a number of their own.
    static constexpr std::size_t kHints = 8;
    std::array<std::atomic<int>, kHints> hints{};
    std::atomic<std::size_t> nextHint{0};
    std::atomic<std::uint64_t> startTime{0};  // 0: not read yet
    // Socket inodes seen in its descriptor table by earlier listings, with their numbers: a later
    // packet of an older connection (a retried SYN) is then found with one read, not a listing of
    // every descriptor of a process that holds thousands.
    static constexpr std::size_t kIndexLimit = 65536;
    std::mutex indexMutex;
    std::unordered_map<std::uint64_t, int> socketNumbers;
  };
  using SeenSockets = std::vector<std::pair<std::uint64_t, int>>;
  enum class Holds { yes, no, gone };
  // Whether the descriptor directory `fds` holds the socket `link` (its number in `number`);
  // the numbers in `hints` (-1: none) are tried first. `gone` when the directory cannot be read
  // (the process ended).
  // With `hintsOnly` the directory is not listed: `no` when no hint matched. A listing adds every
  // socket it read on the way to `seen`.
  Holds holdsSocket(int fds, const std::string& link, std::span<const int> hints, int& number, bool hintsOnly = false,
                    SeenSockets* seen = nullptr) const;
  // The number `inode` had when `known` was last listed (-1: none), then its hints, newest first.
  static std::array<int, Known::kHints + 1> hintsOf(Known& known, std::uint64_t inode);
  static void index(Known& known, const SeenSockets& seen);
  // Keeps (or refreshes) the process `pid` whose descriptor directory `fds` held a socket under
  // `number`, with `dir` its /proc directory and `seen` the sockets its listing read.
  void remember(pid_t pid, UniqueFd dir, UniqueFd fds, int number, const SeenSockets& seen = {});
  void touch(const std::shared_ptr<Known>& known, int number);
  void forget(const std::shared_ptr<Known>& known);
  std::shared_ptr<Known> known(pid_t pid);
  std::optional<ProcessToken::Fields> fieldsOf(Known& known) const;
  std::optional<pid_t> lastPid() const;
  std::optional<pid_t> processOfThread(pid_t tid) const;
  // The process's /proc directory, when its token is still `token`.
  UniqueFd openProcess(const ProcessToken& token);

  Options options_;
  std::mutex mutex_;
  std::vector<UniqueFd> idleDiagSockets_;
  std::deque<std::shared_ptr<Known>> recent_;  // most recent first
};

}  // namespace sarn::platform::linux_impl
