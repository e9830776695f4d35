#pragma once

#include "packet_bridge/socks5_wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sarn::bridge::detail {

// The SOCKS5 negotiation of one connection: connect, greeting, method, request, reply.
struct Negotiation {
  enum class Step { connecting, method, reply, done } step = Step::connecting;
  std::vector<uint8_t> out;
  size_t off = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> request;
  socks5::Reply reply;
  std::string error;

  bool wants_write() const { return step == Step::connecting || off < out.size(); }
  bool wants_read() const { return step == Step::method || step == Step::reply; }

  // Each returns false on failure (with `error` set).
  bool on_writable(int fd);
  bool on_readable(int fd);
  bool flush(int fd);
};

}  // namespace sarn::bridge::detail
