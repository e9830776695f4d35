// The UDP relay: a transparent socket (IP_TRANSPARENT, IP_RECVORIGDSTADDR) receives the taken
// datagrams; a flow is the app's source address and port. A flow leaves either through a SOCKS5
// UDP association (control connection plus one connected relay socket, each datagram wrapped in
// the SOCKS5 UDP header) or directly, one connected socket per destination on the physical
// interface. Replies go back from transparent sockets bound to the address the reply stands for.
// The packet rules send each family to its own loopback address on one port: the daemon opens the
// relay on 127.0.0.1 and adds ::1 at that port when the host has IPv6. A direct datagram to a mapped
// address (the tunnel's fake range, meaningless outside it) goes to the flow's host name, resolved
// on the physical interface; its replies come from the mapped address.
// A flow idle for 120 s is closed (the kernel tells no end of a UDP flow); an empty datagram is a
// datagram.
#pragma once

#include <ProxyExtension/tcp_relay.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace sarn::proxy {

struct UdpTaken {
  Via via;
  std::string hostName;  // the destination's name when known
};

struct UdpRelayOptions {
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::uint32_t mark = 0;  // SO_MARK on every outward socket
  std::string socksHost = "127.0.0.1";
  std::size_t maxDirectSockets = 256;  // per flow; the next one past it empties the table
  // Sockets that send replies from the addresses they stand for, one per reply source: a peer
  // answering from thousands of ports must not use up the descriptors. Past either bound the
  // socket used least recently (of the flow, or of the relay) is closed first.
  std::size_t maxReplySockets = 64;         // per flow
  std::size_t maxReplySocketsInAll = 1024;  // every flow's together
  // Resolves a flow's name for direct datagrams to a mapped address; none: such datagrams are dropped.
  DirectResolver resolve;
};

class UdpRelay {
 public:
  // The decision for a datagram from `src` to `dst` (address texts and ports); none: dropped.
  using Lookup = std::function<std::optional<UdpTaken>(const std::string& srcAddress, std::uint16_t srcPort,
                                                       const std::string& dstAddress, std::uint16_t dstPort)>;
  static std::unique_ptr<UdpRelay> open(const asio::any_io_executor& ex, const std::string& address,
                                        std::uint16_t port, UdpRelayOptions options, Lookup lookup,
                                        std::error_code& error);
  ~UdpRelay();
  std::uint16_t port() const;
  // A second transparent socket feeding the same flows (the ::1 twin of a relay on 127.0.0.1);
  // before start(). One at most.
  std::error_code listenAlso(const std::string& address, std::uint16_t port);
  void start();
  // Closes every flow and the listener.
  void stop();
  std::size_t flows() const;

 private:
  struct State;
  explicit UdpRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sarn::proxy
