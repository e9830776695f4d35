// Which process owns a flow, and what it runs: the stand-in for the audit token a filter gets with
// each flow, and for the code it can ask about. The Linux implementation asks the kernel's socket
// diagnostics for the socket, then finds the process holding it under /proc.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sarn::platform {

// One end of a flow: a 4-byte (IPv4) or 16-byte (IPv6) address and a port.
struct FlowEnd {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const FlowEnd&, const FlowEnd&) = default;
};

// A TCP or UDP flow as a packet leaving this machine shows it.
struct FlowTuple {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  FlowEnd local;
  FlowEnd remote;
  int interfaceIndex = 0;  // the outgoing interface, 0 when unknown
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};

struct SocketOwner {
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// 32 bytes that name one run of one program in one process: a reused pid, a later exec or another
// user gives other bytes. Layout (host byte order): real uid at 0, effective uid at 4, the
// executable's inode at 8 and its device at 16, the pid at 20, the start time in clock ticks
// since boot at 24.
class ProcessToken {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kPidOffset = 20;

  struct Fields {
    uid_t uid = 0;
    uid_t euid = 0;
    std::uint64_t exeInode = 0;
    std::uint32_t exeDevice = 0;
    pid_t pid = 0;
    std::uint64_t startTime = 0;
  };

  ProcessToken() = default;
  explicit ProcessToken(const Fields& fields);

  std::span<const std::byte, kSize> bytes() const { return bytes_; }
  Fields fields() const;
  // The token whose bytes begin `bytes`; none for fewer than 32 bytes.
  static std::optional<ProcessToken> fromBytes(std::span<const std::byte> bytes);
  // The pid of a token of at least 32 bytes; 0 for a shorter one.
  static std::int32_t pidOf(std::span<const std::byte> token);

  friend bool operator==(const ProcessToken&, const ProcessToken&) = default;

 private:
  std::array<std::byte, kSize> bytes_{};
};

// The program a process runs.
struct ProcessImage {
  std::string path;  // as the kernel names it, without " (deleted)"
  bool deleted = false;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;

  // The socket of this flow: its inode and owner. None when no socket has it (already closed).
  virtual std::optional<SocketOwner> findSocket(const FlowTuple& flow) = 0;
  // A process holding the socket `inode`, owned by `uid`. None when it is gone.
  virtual std::optional<pid_t> processOfSocket(std::uint64_t inode, uid_t uid) = 0;
  // The same, but only when a process that held a socket lately holds this one under a number it
  // used lately: a few reads, never a search, for a caller that must not wait. None otherwise
  // (processOfSocket may still find it).
  virtual std::optional<pid_t> recentProcessOfSocket(std::uint64_t inode, uid_t uid) {
    (void)inode, (void)uid;
    return std::nullopt;
  }
  // The token of a running process.
  virtual std::optional<ProcessToken> token(pid_t pid) = 0;
  // What the process of `token` runs, while that process still runs it (same pid, start time,
  // users and executable). None when it is gone.
  virtual std::optional<ProcessImage> image(const ProcessToken& token) = 0;
  // True when `path` is the file `image` names (same device and inode) and neither it nor any
  // directory above it can be changed by a user other than root.
  virtual bool isRootProtected(const std::string& path, const ProcessImage& image) = 0;
  // The contents of the sandbox description a Flatpak app carries at the root of its file system
  // (".flatpak-info"), at most `maxBytes`. None when there is none or it is not a plain file.
  virtual std::optional<std::string> flatpakInfo(const ProcessToken& token, std::size_t maxBytes) = 0;
};

}  // namespace sarn::platform
