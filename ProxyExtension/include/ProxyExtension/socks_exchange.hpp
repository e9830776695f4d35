// The client side of one SOCKS5 exchange (no authentication, CONNECT or UDP ASSOCIATE) on the
// bridge's codec, without I/O. It asks for exactly what each step needs, never past the reply: the
// relayed bytes that follow a CONNECT reply belong to the app.
#pragma once

#include <packet_bridge/socks5_wire.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::proxy {

// The server's bound address as the client read it.
struct SocksBound {
  std::string host;  // address text, or the name (ill-formed UTF-8 replaced)
  std::uint16_t port = 0;
  bool isName = false;
};

class Socks5ClientExchange {
 public:
  enum class State { method, replyHeader, replyAddress, done, failed };

  Socks5ClientExchange(std::uint8_t command, std::string_view host, std::uint16_t port);

  // What to send first.
  std::vector<std::uint8_t> greeting() const { return bridge::socks5::greeting(); }
  // The most bytes the current step still needs (0 once done or failed).
  std::size_t want() const;
  // Takes bytes the server sent (at most want()); gives what to send next (the request after the
  // method reply), possibly nothing.
  std::vector<std::uint8_t> feed(std::span<const std::uint8_t> in);

  State state() const { return state_; }
  // With State::done.
  const SocksBound& bound() const { return bound_; }

 private:
  void fail() { state_ = State::failed; }

  std::uint8_t command_;
  bridge::socks5::Target target_;
  State state_ = State::method;
  std::vector<std::uint8_t> in_;
  std::size_t need_ = 2;  // bytes of `in_` the current step completes at
  SocksBound bound_;
};

}  // namespace sarn::proxy
