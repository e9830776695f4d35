// A ProcessInspector over tables a test fills: sockets, processes with their programs, the paths
// that count as root-protected and the Flatpak descriptions. Counts the expensive calls.
#pragma once

#include <platform/process_inspector.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace sarn::platform::testing {

// Answers process lookups from tables in memory instead of asking the running system. The usual
// path goes from a flow to its socket's inode and uid, from the inode to the holding pid, from the
// pid to a token, and with the token to the program image or the Flatpak text. A flow, inode, pid
// or token without a match gives none. One mutex guards the tables; the image call counter is
// atomic instead.
class FakeProcessInspector final : public ProcessInspector {
 public:
  struct Process {
    ProcessToken token;
    std::optional<ProcessImage> image;  // none: no program can be named
    std::optional<std::string> flatpakInfo;
  };

  // A running process; gives its token.
  ProcessToken addProcess(pid_t pid, uid_t uid, std::optional<ProcessImage> image,
                          std::optional<std::string> flatpakInfo = std::nullopt, std::uint64_t startTime = 1000) {
    ProcessToken::Fields f;
    f.pid = pid;
    f.uid = f.euid = uid;
    f.startTime = startTime;
    // The token carries the image's inode and device, so they are read before the image is moved
    // into the table below.
    if (image) {
      f.exeInode = image->inode;
      f.exeDevice = static_cast<std::uint32_t>(image->device);
    }
    std::lock_guard lock(mutex_);
    // Replaces whatever was stored under this pid; a token given out earlier then works only if it
    // equals the new one.
    processes_[pid] = Process{ProcessToken(f), std::move(image), std::move(flatpakInfo)};
    return processes_[pid].token;
  }
  void endProcess(pid_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
  }
  void addSocket(const FlowTuple& flow, std::uint64_t inode, uid_t uid, pid_t holder) {
    std::lock_guard lock(mutex_);
    sockets_.emplace_back(flow, SocketOwner{inode, uid});
    holders_[inode] = holder;
  }
  void protectPath(std::string path) {
    std::lock_guard lock(mutex_);
    protected_.insert(std::move(path));
  }

  int imageCalls() const { return imageCalls_; }

  std::optional<SocketOwner> findSocket(const FlowTuple& flow) override {
    std::lock_guard lock(mutex_);
    // Searched in the order added, so when a flow was added twice the first owner wins.
    for (const auto& [f, owner] : sockets_)
      if (f == flow) return owner;
    return std::nullopt;
  }
  std::optional<pid_t> processOfSocket(std::uint64_t inode, uid_t) override {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(inode);
    // The holder entry stays after endProcess(), so the process table is checked too: an ended
    // holder gives none.
    if (it == holders_.end() || !processes_.count(it->second)) return std::nullopt;
    found_.insert(it->second);
    return it->second;
  }
  // Only a process processOfSocket found before counts as seen lately.
  std::optional<pid_t> recentProcessOfSocket(std::uint64_t inode, uid_t) override {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(inode);
    if (it == holders_.end() || !processes_.count(it->second) || !found_.count(it->second)) return std::nullopt;
    return it->second;
  }
  std::optional<ProcessToken> token(pid_t pid) override {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.token;
  }
  std::optional<ProcessImage> image(const ProcessToken& token) override {
    // Counted before the lookup, so calls with a stale token count as well.
    ++imageCalls_;
    const auto p = find(token);
    return p ? p->image : std::nullopt;
  }
  bool isRootProtected(const std::string& path, const ProcessImage& image) override {
    std::lock_guard lock(mutex_);
    return !image.deleted && protected_.count(path) > 0;
  }
  std::optional<std::string> flatpakInfo(const ProcessToken& token, std::size_t maxBytes) override {
    const auto p = find(token);
    // Text over the limit gives none, not a shortened part: 10 bytes pass with maxBytes 10 and
    // give none with 9.
    if (!p || !p->flatpakInfo || p->flatpakInfo->size() > maxBytes) return std::nullopt;
    return p->flatpakInfo;
  }

 private:
  // Takes the lock itself, so it must not be called with mutex_ held. It returns a copy, which
  // callers can read after the lock is released.
  std::optional<Process> find(const ProcessToken& token) {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(token.fields().pid);
    if (it == processes_.end() || it->second.token != token) return std::nullopt;
    return it->second;
  }

  std::mutex mutex_;
  std::map<pid_t, Process> processes_;
  std::vector<std::pair<FlowTuple, SocketOwner>> sockets_;
  std::map<std::uint64_t, pid_t> holders_;
  std::set<pid_t> found_;
  std::set<std::string> protected_;
  std::atomic<int> imageCalls_{0};
};

}  // namespace sarn::platform::testing
