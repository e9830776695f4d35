/*
 * Accepts TLS connections on one I/O thread and gives each its own coroutine, which goes through
 * handshake, request head, reply and TLS shutdown. The constructor does all set-up on the caller's
 * thread and starts the I/O thread last, so a failure before that leaves no thread to join. From
 * then on the acceptor belongs to the I/O thread, and stop() posts its close there. The answer
 * count is atomic because callers read it from other threads.
 */
#include "exitsim/echo.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace sarn::exitsim {
namespace {

// Failures come back as an error code in the result instead of an exception, so each await below
// is checked in place.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A request head longer than this is no echo request.
constexpr std::size_t kMaxRequest = 8192;
// A caller that neither finishes its handshake nor its request in this time is dropped.
constexpr auto kConnectionLimit = std::chrono::seconds(10);

std::string caller_text(const asio::ip::address& a) {
  // An IPv4 caller on a dual-stack IPv6 socket shows up as a v4-mapped address; it is unwrapped to
  // plain dotted form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

struct EchoServer::Impl {
  // The TLS context outlives the I/O context: connections still queued there at its end hold
  // streams made from it.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<std::size_t> answered{0};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      // The is_open() test catches an accept that had already completed when the acceptor was
      // closed.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
    asio::steady_timer limit(io, kConnectionLimit);
    // Closing the socket fails whichever operation is pending, which lets the coroutine run out. A
    // cancelled wait arrives with an error and leaves the stream alone.
    limit.async_wait([&stream](const std::error_code& e) {
      if (!e) stream.lowest_layer().close();
    });
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake) co_return;
    asio::streambuf request(kMaxRequest);
    auto [read, n] = co_await asio::async_read_until(stream, request, "\r\n\r\n", kTuple);
    // Also taken when the buffer fills without a blank line; the caller then gets no reply.
    if (read) co_return;
    // n ends just past the blank line, though the buffer may hold more: "GET / HTTP/1.1" plus two
    // line ends gives 18.
    const std::string head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + n);
    const bool get = head.starts_with("GET ");
    const std::string reply = get ? answer("200 OK", caller_text(peer.address()) + "\n")
                                  : answer("405 Method Not Allowed", "");
    // Counted before the write: a caller holding the answer must already see it counted.
    if (get) ++answered;
    co_await asio::async_write(stream, asio::buffer(reply), kTuple);
    co_await stream.async_shutdown(kTuple);
    limit.cancel();
  }
};

EchoServer::EchoServer(EchoOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  impl_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain_file(options_.certificate.string(), ec);
  if (!ec) impl_->tls.use_private_key_file(options_.key.string(), asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("echo certificate or key " + options_.certificate.string() + ": " + ec.message());
  const asio::ip::tcp::endpoint at(asio::ip::make_address(options_.address), options_.port);
  auto& acceptor = impl_->acceptor.emplace(impl_->io);
  acceptor.open(at.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  // Read back because port 0 lets the system choose.
  port_ = acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

EchoServer::~EchoServer() { stop(); }

std::size_t EchoServer::answered() const { return impl_->answered.load(); }

void EchoServer::stop() {
  // A second call, such as the destructor's after an explicit stop, finds the thread already
  // joined.
  if (!impl_->thread.joinable()) return;
  // The acceptor is closed on its own thread; connections under way end with the context.
  std::promise<void> closed;
  asio::post(impl_->io, [this, &closed] {
    std::error_code ec;
    impl_->acceptor->close(ec);
    closed.set_value();
  });
  // The posted task refers to the local promise, so this wait also keeps it alive.
  closed.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace sarn::exitsim
