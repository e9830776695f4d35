/*
 * Accepts SOCKS5 clients and joins each one to a stream through the tunnel. serve opens the
 * listener and starts handle_connection for each accepted socket on a strand of its own. That
 * handler reads the greeting and request, turns the destination into an IP address, and sends the
 * carrier an OpenRequest holding a one-shot reply sender. Once the carrier answers with the
 * stream's ends, the client gets its success reply and two pumps copy data, one per direction,
 * until both finish.
 */
#include "wgtcp/socks5.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>
#include <runtime/socks5_wire.hpp>
#include <runtime/utf8.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace wgtcp::socks5 {

namespace {

// With this token an I/O error comes back as a value beside the byte count instead of being
// thrown, so each call has to check it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error io(std::string what, const std::error_code& ec) { return Error(std::move(what), Error(ec.message())); }
Error io(const std::error_code& ec) { return Error(ec.message()); }

// The service lives inside a host process that may start programs of its own: they must not
// inherit the front's sockets (an inherited listener would keep the port open after a stop).
void close_on_exec(int fd) {
  // F_SETFD replaces the whole flag set, so the present flags are read first and kept.
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Reads exactly out.size() bytes (none beyond, so early data stays in the socket for the pumps).
asio::awaitable<std::error_code> read_exact(Socket& s, std::uint8_t* out, std::size_t n) {
  // A greeting may announce zero methods; that read then succeeds without touching the socket.
  if (n == 0) co_return std::error_code{};
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), kTuple);
  (void)got;
  co_return ec;
}

// The list must not be empty, since front() is the fallback. With want_v6 false, a list of one
// IPv6 and then one IPv4 address gives the IPv4 one; a list of IPv6 addresses alone gives its
// first.
asio::ip::address pick_address(const std::vector<asio::ip::address>& addrs, bool want_v6) {
  for (const auto& a : addrs)
    if (a.is_v6() == want_v6) return a;
  return addrs.front();
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return host + ":" + std::to_string(ep.port());
}

// Blocks the calling thread while it looks the name up, so handle_connection hands it to the run
// time's blocking call when it has one. Failure gives an empty list; otherwise the system's order
// is kept, which pick_address relies on.
std::vector<asio::ip::address> system_resolve(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  std::vector<asio::ip::address> out;
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because a link-local address is ambiguous without its interface.
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  freeaddrinfo(res);
  return out;
}

asio::awaitable<std::error_code> send_reply(Socket& client, std::uint8_t rep) {
  const auto reply = ::sarn::socks5::reply(rep);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply), kTuple);
  if (!ec && n != reply.size()) ec = asio::error::eof;
  co_return ec;
}

asio::awaitable<void> client_to_tunnel(std::shared_ptr<Socket> client, sarn::rt::StreamSender<Chunk> to_tunnel,
                                       StreamWaker waker) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  {
    // A coroutine parameter can outlive the body's last statement, so the sender is moved into
    // this block to be destroyed before the final wake; otherwise the carrier could wake and find
    // the stream still open.
    auto tx = std::move(to_tunnel);
    for (;;) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kTuple);
      if (ec || n == 0) break;
      Chunk chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      auto op = tx.send(std::move(chunk));
      // The next read waits for this send, so at most one chunk per client is held here outside
      // the channel.
      if (!co_await std::move(op)) break;
      waker.wake();
    }
  }
  // The sender is gone: the carrier side sees the end of the client's data.
  waker.wake();
}

// Chunks already queued behind the first go out in the same write (one system call, one wake-up
// of the client per batch instead of per chunk).
asio::awaitable<void> tunnel_to_client(std::shared_ptr<Socket> client, sarn::rt::StreamReceiver<Chunk> from_tunnel,
                                       StreamWaker waker) {
  // Caps one write: if 20 chunks are already queued, they go out as 16 and then 4.
  constexpr std::size_t kBatch = 16;
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(kBatch);
  buffers.reserve(kBatch);
  for (;;) {
    auto chunk = co_await from_tunnel.recv();
    if (!chunk) break;
    batch.clear();
    batch.push_back(std::move(*chunk));
    while (batch.size() < kBatch) {
      auto more = from_tunnel.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    buffers.clear();
    std::size_t total = 0;
    for (const auto& c : batch) {
      // The buffers only point into the chunks, so batch must stay untouched until the write below
      // has completed.
      buffers.emplace_back(c.data(), c.size());
      total += c.size();
    }
    // A full batch means a backlog: the carrier may have held bytes back for want of room.
    if (batch.size() == kBatch) waker.wake();
    auto [ec, n] = co_await asio::async_write(*client, buffers, kTuple);
    if (ec || n != total) break;
  }
  std::error_code ignored;
  // Closes the sending side alone: the client sees the end of the data but can still send through
  // the other pump. An error is ignored because the client may already have gone.
  client->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<Result<void>> handle_connection(std::shared_ptr<Socket> client, sarn::rt::Sender<OpenRequest> requests,
                                                FrontOptions options) {
  Socket& s = *client;
  std::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);

  namespace wire = ::sarn::socks5;
  // Longest read: a request with a name of 255 bytes.
  std::array<std::uint8_t, 4 + 1 + wire::kMaxName + 2> buf{};
  if (auto ec = co_await read_exact(s, buf.data(), 2)) co_return io("read greeting", ec);
  if (buf[0] != wire::kVersion) co_return Error("not SOCKS5 (version " + std::to_string(buf[0]) + ")");
  // The count is one byte, so at most 255 method bytes arrive, which fits the 262-byte buffer.
  // They must be consumed here or they would be read as the start of the request.
  if (auto ec = co_await read_exact(s, buf.data(), buf[1])) co_return io("read methods", ec);
  {
    const auto choice = wire::method_choice(wire::kMethodNone);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(choice), kTuple);
    if (ec || n != choice.size()) co_return io(ec ? ec : asio::error::eof);
  }
  if (auto ec = co_await read_exact(s, buf.data(), 4)) co_return io("read request", ec);
  if (buf[0] != wire::kVersion) co_return Error("bad request version");
  if (buf[1] != wire::kCmdConnect) {
    if (auto ec = co_await send_reply(s, rep::kCommandNotSupported)) co_return io(ec);
    co_return Error("only CONNECT is supported");
  }
  const std::uint8_t atyp = buf[3];
  if (atyp != wire::kAtypV4 && atyp != wire::kAtypV6 && atyp != wire::kAtypDomain) {
    if (auto ec = co_await send_reply(s, rep::kAddressTypeNotSupported)) co_return io(ec);
    co_return Error("unknown address type " + std::to_string(atyp));
  }
  std::size_t have = 4;
  // The span starts at the address type byte, offset 3, and grows by what is reported missing
  // until that is zero. In all, an IPv4 request takes 4 + 4 + 2 = 10 bytes, and one for an
  // 11-letter name 4 + 1 + 11 + 2 = 18.
  while (const std::size_t more = wire::address_missing(std::span<const std::uint8_t>(buf.data() + 3, have - 3))) {
    if (auto ec = co_await read_exact(s, buf.data() + have, more)) co_return io(ec);
    have += more;
  }
  wire::Request rq;
  if (wire::parse_request(std::span<const std::uint8_t>(buf.data(), have), rq) != wire::Parse::ok)
    co_return Error("bad request");  // not reached: the field was read whole

  IpEndpoint dest;
  const std::uint16_t port = rq.dest.port;
  if (atyp == wire::kAtypV4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), rq.dest.ip.data(), 4);
    dest = {asio::ip::address_v4(b), port};
  } else if (atyp == wire::kAtypV6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), rq.dest.ip.data(), 16);
    dest = {asio::ip::address_v6(b), port};
  } else {
    const std::string& name = rq.dest.name;
    if (!sarn::utf8::valid(name)) co_return Error("domain is not UTF-8", Error("invalid UTF-8 sequence"));
    std::error_code parse_ec;
    const auto literal = asio::ip::make_address(name, parse_ec);
    if (!parse_ec) {
      dest = {literal, port};
    } else {
      std::vector<asio::ip::address> addrs;
      if (options.runtime != nullptr) {
        auto resolve = options.resolve;
        // The lambda captures copies, so the lookup on another thread does not depend on this
        // coroutine's locals.
        auto lookup = options.runtime->blocking([resolve, name, port] { return resolve(name, port); });
        try {
          addrs = co_await std::move(lookup);
        } catch (const std::exception&) {
          // A lookup that throws is treated like one that found nothing, so the client still gets
          // the host-unreachable reply.
          addrs.clear();
        }
      } else {
        addrs = options.resolve(name, port);
      }
      if (addrs.empty()) {
        if (auto ec = co_await send_reply(s, rep::kHostUnreachable)) co_return io(ec);
        co_return Error("cannot resolve " + name);
      }
      dest = {pick_address(addrs, tunnel_is_ipv6()), port};
    }
  }

  auto [reply_tx, reply_rx] = sarn::rt::oneshot<Result<StreamEnds>>();
  {
    // The reply sender moves away with the request, so if the carrier drops it unanswered, the
    // wait below ends with an empty answer instead of hanging.
    OpenRequest request{dest, std::move(reply_tx)};
    auto op = requests.send(std::move(request));
    if (!co_await std::move(op)) co_return Error("carrier event loop is gone");
  }
  auto answer = co_await reply_rx.recv();
  if (!answer) {
    if (auto ec = co_await send_reply(s, rep::kGeneralFailure)) co_return io(ec);
    co_return Error("carrier dropped the request");
  }
  // The answer has two layers: empty means nobody replied, while an error inside it means the
  // carrier replied that the stream could not be opened.
  if (!answer->ok()) {
    Error err = answer->error();
    if (auto ec = co_await send_reply(s, rep::kHostUnreachable)) co_return io(ec);
    co_return err;
  }
  StreamEnds ends = std::move(*answer).value();
  // The reply must be written before the pumps start, or tunnel data could reach the client ahead
  // of it.
  if (auto ec = co_await send_reply(s, rep::kSucceeded)) co_return io(ec);  // `ends` dropped here

  using namespace asio::experimental::awaitable_operators;
  auto up = client_to_tunnel(client, std::move(ends.to_tunnel), ends.waker);
  auto down = tunnel_to_client(client, std::move(ends.from_tunnel), ends.waker);
  // Waits for both pumps, so a client that finishes sending first can still receive the rest of
  // its download.
  auto both = std::move(up) && std::move(down);
  try {
    co_await std::move(both);
  } catch (const std::exception&) {
    // A pump's own failure ends only that pump's direction; the outcome is not reported.
  }
  co_return Result<void>{};
}

// Returns only when the listener cannot be set up. After that the accept loop has no exit of its
// own and runs until it is cancelled, as when another branch of run_service's race finishes.
asio::awaitable<Result<void>> serve(asio::ip::tcp::endpoint listen, sarn::rt::Sender<OpenRequest> requests,
                                    FrontOptions options) {
  auto exec = co_await asio::this_coro::executor;
  if (!options.executor) options.executor = exec;
  asio::ip::tcp::acceptor acceptor(exec);
  std::error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  // Each step runs only if those before it succeeded, so ec keeps the first failure. Address reuse
  // has to be set before bind, so that a restart can take the port while old connections linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error("bind SOCKS5 listener on " + endpoint_text(listen), Error(ec.message()));

  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(options.executor, kTuple);
    if (aec) {
      SARN_LOG_WARN(kLogTarget, "accept failed: {}", aec.message());
      continue;
    }
    close_on_exec(sock.native_handle());
    // Shared ownership, because the handler and both pumps use the one socket.
    auto client = std::make_shared<Socket>(std::move(sock));
    // The strand keeps one client's two pumps from touching their socket at the same time, while
    // different clients may still run in parallel.
    asio::co_spawn(
        asio::make_strand(options.executor),
        [client, requests, options]() -> asio::awaitable<void> {
          // Each handler gets its own copy of the request sender and options, and its result is
          // dropped, so one client's failure does not stop the listener.
          auto op = handle_connection(client, requests, options);
          (void)co_await std::move(op);
        },
        asio::detached);
  }
}

}  // namespace wgtcp::socks5
