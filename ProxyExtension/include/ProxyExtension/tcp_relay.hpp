// The TCP relay of one taken flow: the app's socket (accepted by the transparent listener, already
// connected, so a failed upstream resets it) and one upstream connection, either to the tunnel's
// SOCKS port followed by a CONNECT, or straight to the destination over the physical interface.
// Bytes move by splice through a pipe per direction, at most 64 KiB in flight each way.
#pragma once

#include <ProxyExtension/route.hpp>
#include <runtime/unique_fd.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sarn::proxy {

// How a taken flow leaves: over the physical interface, or into the tunnel's SOCKS port.
struct Via {
  enum class Kind { direct, socks };
  Kind kind = Kind::direct;
  PhysicalInterface interface;  // with direct
  std::uint16_t port = 0;       // with socks

  static Via direct(PhysicalInterface i) { return {Kind::direct, std::move(i), 0}; }
  static Via socks(std::uint16_t p) { return {Kind::socks, {}, p}; }
};

struct TcpFlow {
  UniqueFd app;          // the app's connected socket
  std::string address;   // the destination the app connected to, numeric
  std::uint16_t port = 0;
  std::string hostName;  // the name the app looked the address up by; empty when none is known
};

// Resolves a direct relay's name on the physical interface (outside the tunnel); none on failure.
using DirectResolver =
    std::function<asio::awaitable<std::optional<asio::ip::address>>(std::string name, PhysicalInterface interface)>;

struct TcpRelayOptions {
  // After the app's end of stream the server has this long to finish.
  std::chrono::milliseconds halfCloseGrace{std::chrono::seconds(60)};
  // SO_MARK on every upstream socket, before connect, so the relay never takes its own flows.
  std::uint32_t mark = 0;
  std::string socksHost = "127.0.0.1";
  DirectResolver resolve;
  // Counts live relays (the daemon's stop waits for them); may be null.
  std::shared_ptr<std::atomic<std::size_t>> live;
};

// Takes charge of the flow: it always ends relayed or closed. Runs on `ex`. splice has no
// MSG_NOSIGNAL: the process ignores SIGPIPE.
void relayTCP(const asio::any_io_executor& ex, TcpFlow flow, Via via, TcpRelayOptions options);

}  // namespace sarn::proxy
