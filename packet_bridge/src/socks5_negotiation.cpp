/*
 * Runs the client side of a SOCKS5 handshake, one readiness event at a time. on_writable checks
 * the connect result and sends the greeting; on_readable takes the method choice, sends request
 * and parses the reply. Unsent bytes stay in out from off onwards, so a short send resumes at the
 * next on_writable. request must be filled in before the method choice arrives.
 */
#include "socks5_negotiation.hpp"

#include "runtime/errno_text.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace sarn::bridge::detail {

bool Negotiation::on_writable(int fd) {
  if (step == Step::connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      error = "cannot reach the SOCKS5 server: " + errnoText(err);
      return false;
    }
    step = Step::method;
    out = socks5::greeting();
    off = 0;
  }
  return flush(fd);
}

bool Negotiation::on_readable(int fd) {
  uint8_t buf[600];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    error = "SOCKS5 server: " + errnoText(errno);
    return false;
  }
  if (n == 0) {
    error = "the SOCKS5 server closed the connection during the handshake";
    return false;
  }
  // Messages may arrive in pieces, so bytes gather here until a step has enough.
  in.insert(in.end(), buf, buf + n);
  if (step == Step::method) {
    if (in.size() < 2) return true;
    if (in[0] != socks5::kVersion || in[1] != 0) {
      error = "the SOCKS5 server accepts no method the bridge offers";
      return false;
    }
    in.erase(in.begin(), in.begin() + 2);
    step = Step::reply;
    out = request;
    off = 0;
    if (!flush(fd)) return false;
  }
  if (step == Step::reply && !in.empty()) {
    switch (socks5::parse_reply(in, reply)) {
      case socks5::ReplyStatus::need_more:
        // The longest valid reply, with a 255-byte domain name, is 4 + 1 + 255 + 2 = 262 bytes.
        if (in.size() > 300) {
          error = "the SOCKS5 server's reply is malformed";
          return false;
        }
        return true;
      case socks5::ReplyStatus::malformed: error = "the SOCKS5 server's reply is malformed"; return false;
      case socks5::ReplyStatus::ok:
        if (reply.code != 0) {
          error = std::string("the SOCKS5 server refused: ") + socks5::reply_text(reply.code);
          return false;
        }
        // Whatever remains in the buffer came after the reply and belongs to the relayed stream.
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(reply.length));
        step = Step::done;
        return true;
    }
  }
  return true;
}

bool Negotiation::flush(int fd) {
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      error = "SOCKS5 server: " + errnoText(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace sarn::bridge::detail
