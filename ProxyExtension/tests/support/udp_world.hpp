// Two network namespaces joined by a veth link, for the UDP relay behind real TPROXY rules: the
// client side (10.9.0.1 and 2001:db8:9::1 on "uc0", the physical interface) where the apps and the
// relay run, and the server side (10.9.0.2, 2001:db8:9::2) with an echo server on ports 5399 to
// 5401 that answers "echo:" and what it got. Datagrams carrying the take mark are routed to a local table
// and, once `sendTakenTo` names the relay's port, go by TPROXY to its sockets on 127.0.0.1 and ::1,
// as the daemon's rules send taken flows. The client side also routes the mapped range
// 100.64.0.0/10 to the link. Everything goes with the namespaces.
#pragma once

#include <runtime/unique_fd.hpp>
#include <support/netns.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::proxy::testing {

inline constexpr std::uint32_t kTakeMark = 0x535250;
inline constexpr std::uint32_t kOwnMark = 0x53524e;
inline constexpr std::uint16_t kEchoPort = 5399;
inline constexpr int kEchoPorts = 3;  // kEchoPort and the next two

// An address text ("10.9.0.2" or "2001:db8:9::2") and port as a socket address.
struct SocketAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SocketAddress of(const std::string& host, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // "10.9.0.2:5399" or "[2001:db8:9::2]:5399".
  std::string text() const;
};

struct Datagram {
  std::string data;
  std::string from;  // as SocketAddress::text
};
// One datagram within `limit`; none otherwise.
std::optional<Datagram> receiveDatagram(int fd, std::chrono::milliseconds limit = std::chrono::seconds(3));

class UdpWorld {
 public:
  // Empty when this machine can build the world, else what is missing.
  static std::string unavailable();
  // `record`: the echo server keeps every sender and payload (tests; a benchmark leaves it off).
  explicit UdpWorld(bool record = true);
  ~UdpWorld();
  UdpWorld(const UdpWorld&) = delete;
  UdpWorld& operator=(const UdpWorld&) = delete;

  // Empty when the world stands, else why not.
  const std::string& failure() const { return failure_; }
  // Moves the calling thread into the client namespace (threads it starts later live there too).
  bool enterClient() const;
  static bool leave();
  // Taken datagrams go to the relay listening on `port` (127.0.0.1 and ::1). Empty, or why not.
  std::string sendTakenTo(std::uint16_t port);
  // An app's socket in the client namespace, bound to `address`, with the take mark when `taken`.
  static UniqueFd app(const std::string& address, bool taken);
  // What the echo server got, as "sender payload" lines (IPv4 senders as ::ffff:a.b.c.d), with
  // `ports` as "sender port payload".
  std::vector<std::string> echoed(bool ports = false) const;

 private:
  struct Echo;
  std::string failure_;
  std::optional<bridge::testing::Netns> client_, server_;
  std::unique_ptr<Echo> echo_;
};

}  // namespace sarn::proxy::testing
