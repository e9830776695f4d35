// The user-space TCP/IP stack on the tunnel address. The service terminates its TCP connections
// itself: IP packets go in and out through TunnelDevice, the carrier loop drives everything with
// poll(), and nothing here runs on its own or touches another thread.
//
// Built on lwIP's raw TCP API. lwIP keeps one global stack per process, so only one NetStack may
// exist at a time (a second create() is refused) and nothing else in the process may use lwIP.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wgtcp {

using Packet = std::vector<std::uint8_t>;
using StackTime = std::chrono::steady_clock::time_point;

struct IpEndpoint {
  asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

namespace netstack {
inline constexpr std::size_t kSocketBuffer = 262144;  // receive and send buffer of each socket
inline constexpr std::chrono::seconds kInactivityTimeout{30};
inline constexpr std::chrono::seconds kKeepAlive{15};
inline constexpr std::uint16_t kFirstLocalPort = 49152;
}  // namespace netstack

// Two FIFO queues of whole IP packets between the stack and the carrier loop. Neither is bounded:
// the carrier loop drains both on every pass.
class TunnelDevice {
 public:
  explicit TunnelDevice(std::size_t mtu) : mtu_(mtu) {}
  void push_inbound(Packet packet) { inbound_.push_back(std::move(packet)); }
  std::optional<Packet> pop_outbound();
  std::size_t mtu() const { return mtu_; }
  std::size_t inbound_len() const { return inbound_.size(); }
  std::size_t outbound_len() const { return outbound_.size(); }

  // Stack side. A pure acknowledgement that only moves on from the one queued last (same
  // connection, later ACK or a new window, no data, no other flag) takes its place: within one
  // pass the stack acknowledges a whole batch of segments with one packet instead of one per two.
  std::optional<Packet> receive();
  void transmit(Packet packet);

 private:
  std::deque<Packet> inbound_;
  std::deque<Packet> outbound_;
  std::size_t mtu_;
};

enum class TcpState {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
const char* to_string(TcpState state);

// Why the stack refused a connect.
enum class ConnectError { Unaddressable, InvalidState, AddressInUse };
const char* to_string(ConnectError error);

// Why a socket refused a send or receive.
enum class SocketError { InvalidState, Finished };

// A fixed-capacity byte FIFO; storage is taken on first use.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : cap_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::size_t free() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }
  std::size_t push(std::span<const std::uint8_t> data);
  std::size_t pop(std::span<std::uint8_t> out);
  // The longest contiguous run at the front.
  std::span<const std::uint8_t> front_run() const;
  void drop_front(std::size_t n);
  void clear() { head_ = size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class NetStack;
struct TcpSocketImpl;

// One TCP connection of the stack, reached through NetStack::socket_mut.
class TcpSocket {
 public:
  ~TcpSocket();
  TcpState state() const;
  bool can_send() const;
  bool can_recv() const;
  // Copies as much of `data` as fits in the send buffer; 0 when full.
  std::variant<std::size_t, SocketError> send_slice(std::span<const std::uint8_t> data);
  // Moves up to out.size() received bytes out of the receive buffer.
  std::variant<std::size_t, SocketError> recv_slice(std::span<std::uint8_t> out);
  // Half-close: a FIN follows the bytes already in the send buffer.
  void close();

  std::uint16_t local_port() const;
  IpEndpoint remote() const;
  std::size_t send_queue() const;  // bytes in the send buffer not yet acknowledged
  std::size_t recv_queue() const;  // bytes waiting in the receive buffer

 private:
  friend class NetStack;
  friend struct TcpSocketImpl;
  explicit TcpSocket(NetStack& stack);
  std::unique_ptr<TcpSocketImpl> impl_;
};

using SocketHandle = std::size_t;

struct NetStackCounters {
  std::uint64_t packets_in = 0;       // handed to the stack
  std::uint64_t packets_dropped = 0;  // refused before the stack: malformed, other address or family
  std::uint64_t segments_refused = 0;  // TCP segments the state of their connection rules out
  std::uint64_t packets_out = 0;
  std::uint64_t timeouts = 0;  // sockets aborted for inactivity
};

class NetStack {
 public:
  // Fails with a text: "address <a> and gateway <g> must be the same family", a non-unicast
  // address, or a second stack in the process. `now` starts the stack's clock.
  static std::variant<std::unique_ptr<NetStack>, std::string> create(const asio::ip::address& address,
                                                                     std::uint8_t prefix_len,
                                                                     const asio::ip::address& gateway,
                                                                     std::size_t mtu, StackTime now);
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;
  ~NetStack();

  std::variant<SocketHandle, ConnectError> connect(const IpEndpoint& remote);
  // One pass: timers at `now`, every inbound packet, then every socket emits. True when anything
  // was received or emitted.
  bool poll(StackTime now);
  TcpSocket& socket_mut(SocketHandle handle);
  bool contains(SocketHandle handle) const;
  // Discards the socket and its buffers; sends nothing.
  void remove(SocketHandle handle);

  TunnelDevice& device() { return device_; }
  std::size_t socket_count() const;
  std::size_t slot_count() const { return slots_.size(); }
  std::uint16_t next_port() const { return next_port_; }
  const NetStackCounters& counters() const { return counters_; }
  const asio::ip::address& address() const { return address_; }

  struct Lwip;  // lwIP glue, in netstack.cpp

 private:
  NetStack(const asio::ip::address& address, std::size_t mtu);
  bool accept_inbound(Packet& packet);
  void emit_all(StackTime now);

  friend class TcpSocket;
  friend struct TcpSocketImpl;
  TunnelDevice device_;
  asio::ip::address address_;
  std::unique_ptr<Lwip> lwip_;
  std::vector<std::unique_ptr<TcpSocket>> slots_;
  std::uint16_t next_port_ = netstack::kFirstLocalPort;
  StackTime now_;
  NetStackCounters counters_;
  bool emitted_ = false;
};

}  // namespace wgtcp
