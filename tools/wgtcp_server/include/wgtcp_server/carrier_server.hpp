// A WireGuard-over-TCP server around the engine: accepts carriers (TCP connections carrying
// records), hands each message to the engine, sends replies back on the carrier they came from,
// delivers decrypted packets to a sink (a TUN device in the server program) and routes packets
// for peers to their current carrier. Runs on one asio executor.
#pragma once

#include "wgtcp/server/engine.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace wgtcp::server {

class CarrierServer : public std::enable_shared_from_this<CarrierServer> {
 public:
  using Deliver = std::function<void(const std::shared_ptr<Peer>&, std::vector<std::uint8_t>)>;

  CarrierServer(asio::any_io_executor ex, std::shared_ptr<Engine> engine, Deliver deliver);

  // Binds and starts accepting; returns the bound address (port 0 picks one).
  Result<SocketAddr> listen_tcp(const SocketAddr& addr);
  // The same for datagrams: each message is one datagram; a peer's carrier is its remote address.
  Result<SocketAddr> listen_udp(const SocketAddr& addr);
  // Encrypts an inner packet for the peer owning its destination and queues it on its carrier.
  // False when there is no such peer, no carrier or the carrier's queue is full.
  bool send_packet(std::span<const std::uint8_t> packet);
  // Runs the engine's timers every `period` and sends what they produce.
  void start_timers(std::chrono::milliseconds period);
  void stop();

  std::uint64_t carriers_accepted() const { return carriers_accepted_.load(); }
  std::uint64_t messages_refused() const { return messages_refused_.load(); }
  std::uint64_t packets_unroutable() const { return packets_unroutable_.load(); }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> timer_loop(std::chrono::milliseconds period);
  asio::awaitable<void> udp_loop(std::shared_ptr<asio::ip::udp::socket> socket);
  // Hands one received message to the engine; replies and released packets go to `reply`.
  void handle(std::span<const std::uint8_t> msg, const SocketAddr& from, Transport transport,
              const Outbound& reply, std::uint64_t generation);

  asio::any_io_executor ex_;
  std::shared_ptr<Engine> engine_;
  Deliver deliver_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> udp_sockets_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::atomic<std::uint64_t> next_generation_{1};
  std::atomic<std::uint64_t> carriers_accepted_{0}, messages_refused_{0}, packets_unroutable_{0};
};

}  // namespace wgtcp::server
