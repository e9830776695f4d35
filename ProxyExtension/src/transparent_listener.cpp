/*
 * Accepts TCP connections that were addressed to other hosts and hands each one on with both of
 * its ends. open() prepares the socket, start() runs the accept loop on the acceptor's executor,
 * and stop() ends that loop by closing the acceptor. The loop shares ownership of the acceptor, so
 * it does not depend on the listener object staying alive.
 */
#include <ProxyExtension/transparent_listener.hpp>

#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace sarn::proxy {
namespace {

// Gives the port in host byte order; a family other than IPv4 or IPv6 returns false and leaves
// both outputs as they were.
bool endpointOf(const sockaddr_storage& ss, std::string& address, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  } else {
    return false;
  }
  address = text;
  return true;
}

}  // namespace

bool socketEnds(int fd, AcceptedFlow& out) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  // On a transparently accepted connection the local name is the address the app dialled, not the
  // listener's own, so it serves as the destination.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  return endpointOf(local, out.destinationAddress, out.destinationPort) &&
         endpointOf(peer, out.sourceAddress, out.sourcePort);
}

std::unique_ptr<TransparentListener> TransparentListener::open(const asio::any_io_executor& ex,
                                                               const std::string& address, std::uint16_t port,
                                                               std::error_code& error) {
  const auto addr = asio::ip::make_address(address, error);
  if (error) return nullptr;
  const asio::ip::tcp::endpoint at(addr, port);
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(at.protocol(), error);
  if (error) return nullptr;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  const int on = 1;
  const bool v4 = addr.is_v4();
  // Set before bind and listen, so that the socket can take connections for addresses this host
  // does not own. The option level and name must match the address family.
  if (::setsockopt(acceptor.native_handle(), v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT, &on,
                   sizeof on) != 0) {
    error = {errno, std::system_category()};
    return nullptr;
  }
  acceptor.bind(at, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return nullptr;
  return std::unique_ptr<TransparentListener>(new TransparentListener(std::move(acceptor)));
}

// The port is read back from the bound socket, so a request for port 0 reports the one the kernel
// chose.
TransparentListener::TransparentListener(asio::ip::tcp::acceptor acceptor)
    : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor))),
      port_(acceptor_->local_endpoint().port()) {}

TransparentListener::~TransparentListener() { stop(); }

void TransparentListener::start(Handler handler) {
  asio::co_spawn(
      acceptor_->get_executor(),
      [acceptor = acceptor_, handler = std::move(handler)]() -> asio::awaitable<void> {
        for (;;) {
          std::error_code ec;
          auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          // A close can also land after an accept has completed but before the loop resumes, so
          // the open state is checked besides the error.
          if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
          if (ec) {
            // Out of descriptors and the like: the flow is lost, the listener goes on.
            SARN_LOG_WARN("proxy", "accept: {}", ec.message());
            continue;
          }
          AcceptedFlow flow;
          // The descriptor leaves the listener's executor here, which lets the handler attach it
          // to another one.
          flow.socket.reset(socket.release());
          // Fails, for instance, when the peer has already gone; without both ends the flow cannot
          // be matched, so the handler is not called.
          if (!socketEnds(flow.socket.get(), flow)) continue;
          handler(std::move(flow));
        }
      },
      asio::detached);
}

void TransparentListener::stop() {
  // The acceptor belongs to its executor's thread: it is closed there.
  asio::post(acceptor_->get_executor(), [a = acceptor_] {
    std::error_code ec;
    a->close(ec);
  });
}

}  // namespace sarn::proxy
