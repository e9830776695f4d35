#include "exitsim/exitsim.hpp"

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/error.hpp"
#include "sarnsocket/tunnel.hpp"

#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <span>
#include <thread>

// GCC 12 misreports the coroutine frames' own operator delete here as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sarn::exitsim {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequest = 8192;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

bool same_host(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code e1, e2;
  const auto x = asio::ip::make_address(a, e1);
  const auto y = asio::ip::make_address(b, e2);
  return !e1 && !e2 && x == y;
}

}  // namespace

struct ExitSim::Impl {
  // One context per thread: a carrier and its first busy stream's relay stay on one thread (no
  // hand-over between threads for every chunk), further streams relay on the other threads; its
  // crypto goes to the shared workers.
  explicit Impl(unsigned workers)
      : rt(workers, 1, "exitsim", sarn::rt::Layout::PerThread), accept_strand(asio::make_strand(rt.executor())) {}
  sarn::rt::Runtime rt;
  // The acceptor is used and destroyed only on this strand; both go before the context does.
  std::optional<asio::strand<asio::any_io_executor>> accept_strand;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<bool> stopped{false};
  mutable std::mutex wait_mutex;
  mutable std::condition_variable cv;
};

ExitSim::ExitSim(Options options)
    : options_(std::move(options)),
      key_(options_.key ? *options_.key : ss::noise::KeyPair::generate()),
      answer_key_(options_.wrong_key ? ss::noise::KeyPair::generate() : key_),
      impl_(std::make_unique<Impl>(options_.workers)) {
  const asio::ip::tcp::endpoint at(asio::ip::make_address(options_.address), options_.port);
  impl_->acceptor.emplace(*impl_->accept_strand);
  impl_->acceptor->open(at.protocol());
  impl_->acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor->bind(at);
  impl_->acceptor->listen();
  port_ = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->accept_strand, accept_loop(), asio::detached);
}

ExitSim::~ExitSim() { stop(); }

void ExitSim::stop() {
  if (impl_->stopped.exchange(true)) return;
  // The acceptor goes before the run time's context does, on its strand, so the accept loop never
  // sees it half gone.
  std::promise<void> gone;
  asio::post(*impl_->accept_strand, [this, &gone] {
    std::error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptor.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  impl_->accept_strand.reset();
  impl_->rt.shutdown(std::chrono::seconds(5));
  impl_->cv.notify_all();
}

ss::config::Endpoint ExitSim::endpoint(std::string sni, std::string path) const {
  ss::config::Endpoint ep;
  ep.host = options_.address;
  ep.port = port_;
  ep.sni = std::move(sni);
  ep.path = std::move(path);
  return ep;
}

std::vector<std::string> ExitSim::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

std::vector<std::string> ExitSim::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ExitSim::wait_hellos(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return impl_->cv.wait_for(lock, limit, [&] { return hellos_.size() >= n; });
}

asio::awaitable<void> ExitSim::accept_loop() {
  for (;;) {
    if (impl_->stopped || !impl_->acceptor) co_return;
    auto [ec, socket] = co_await impl_->acceptor->async_accept(impl_->rt.next_executor(), kTuple);
    if (impl_->stopped || !impl_->acceptor) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      co_await pause(std::chrono::milliseconds(10));  // out of descriptors and the like
      continue;
    }
    ++connections_;
    // Each carrier on a strand of its own: the relay's two directions use `&&`, whose cancellation
    // must not race across worker threads.
    const auto home = socket.get_executor();
    asio::co_spawn(asio::make_strand(home), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ExitSim::serve(asio::ip::tcp::socket socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // As an exit sized for carriers far away would be: a multiplexed carrier's downloads queue here.
  ss::tunnel::size_carrier_buffers(socket.native_handle());
  if (options_.silent) {
    // Holds the connection open without reading, until the peer goes or the simulator stops.
    co_await socket.async_wait(asio::ip::tcp::socket::wait_error, kTuple);
    co_return;
  }
  auto io = ss::make_tcp_stream(std::move(socket));
  try {
    // The request, up to its blank line.
    std::string request;
    std::vector<std::uint8_t> rest;
    std::uint8_t buf[2048];
    for (;;) {
      const std::size_t n = co_await io->read_some(buf);
      if (n == 0) co_return;
      request.append(reinterpret_cast<const char*>(buf), n);
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        rest.assign(request.begin() + static_cast<std::ptrdiff_t>(end + 4), request.end());
        request.resize(end + 4);
        break;
      }
      if (request.size() > kMaxRequest) co_return;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    co_await pause(options_.delay);
    if (lower.find("\r\nupgrade: websocket\r\n") == std::string::npos) {
      ++probes_;
      co_await io->write_all(as_bytes(options_.probe_reply));
      co_await io->shutdown_write();
      co_return;
    }
    ++upgrades_;
    bool first = true;
    for (const auto& segment : options_.upgrade_reply) {
      if (!first) co_await pause(options_.segment_gap);
      first = false;
      co_await io->write_all(as_bytes(segment));
    }
    if (options_.upgrade_reply.empty() || !options_.handshake) {
      // End our side, then take what the client still sends, so it sees a clean end, not a reset.
      co_await io->shutdown_write();
      for (;;) {
        if (co_await io->read_some(buf) == 0) break;
      }
      co_return;
    }

    auto framed = ss::tunnel::prefixed_stream(std::move(rest), std::move(io));
    ss::noise::NkResponder hs(answer_key_);
    const auto msg1 = co_await ss::noise::read_frame(*framed);
    hs.read_message1(msg1, !options_.wrong_key);
    const auto msg2 = hs.write_message2({});
    co_await ss::noise::write_frame(*framed, msg2);
    auto transport = std::make_unique<ss::noise::NoiseStream>(std::move(framed), hs.into_session());
    transport->use_workers(ss::noise::shared_crypto_workers());
    const auto hello_bytes = co_await transport->read_message();
    std::string hello(hello_bytes.begin(), hello_bytes.end());
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(hello);
    }
    impl_->cv.notify_all();
    if (options_.garbage_after_hello) {
      std::vector<std::uint8_t> junk(64);
      RAND_bytes(junk.data(), static_cast<int>(junk.size()));
      co_await ss::noise::write_frame(transport->io(), junk);
    }
    Handler handler = options_.handler ? options_.handler : legacy_relay(options_.relay_allow, options_.names);
    Session session{std::move(transport), std::move(hello), peer, [this] { return impl_->rt.next_executor(); }};
    auto served = handler(std::move(session));
    co_await std::move(served);
  } catch (const std::exception&) {
    // A broken carrier ends only itself.
  }
}

std::optional<Destination> parse_destination_request(std::span<const std::uint8_t> m) {
  if (m.size() < 2 || m[0] != 0x05) return std::nullopt;
  Destination d;
  std::size_t at = 2;
  if (m[1] == 0x01) {
    if (m.size() != 2 + 4 + 2) return std::nullopt;
    d.host = asio::ip::address_v4({m[2], m[3], m[4], m[5]}).to_string();
    at += 4;
  } else if (m[1] == 0x04) {
    if (m.size() != 2 + 16 + 2) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(m.begin() + 2, 16, b.begin());
    d.host = asio::ip::address_v6(b).to_string();
    at += 16;
  } else if (m[1] == 0x03) {
    if (m.size() < 3) return std::nullopt;
    const std::size_t len = m[2];
    if (len == 0 || m.size() != 3 + len + 2) return std::nullopt;
    d.host.assign(m.begin() + 3, m.begin() + 3 + static_cast<std::ptrdiff_t>(len));
    at = 3 + len;
  } else {
    return std::nullopt;
  }
  d.port = static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
  return d;
}

namespace {

// Large reads from the destination: each becomes one batch of frames towards the client.
constexpr std::size_t kPumpBuffer = 256 * 1024;

asio::awaitable<void> pump(ss::ByteStream& from, ss::ByteStream& to) {
  // Not zero-filled: a fresh buffer's pages are touched only as far as reads fill them, so a short
  // fetch does not pay for faulting in a quarter megabyte before its first byte.
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kPumpBuffer]);
  const std::span<std::uint8_t> buf(storage.get(), kPumpBuffer);
  try {
    for (;;) {
      const std::size_t n = co_await from.read_some(buf);
      if (n == 0) break;
      co_await to.write_all(buf.first(n));
    }
    co_await to.shutdown_write();
  } catch (const std::exception&) {
    from.close();
    to.close();
  }
}

}  // namespace

asio::awaitable<void> relay(ss::ByteStream& a, ss::ByteStream& b) {
  using namespace asio::experimental::awaitable_operators;
  auto up = pump(a, b);
  auto down = pump(b, a);
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
}

bool allows(const std::vector<Destination>& list, const Destination& d) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Destination& a) { return a.port == d.port && same_host(a.host, d.host); });
}

const std::string& dial_host(const NameMap& names, const std::string& host) {
  const auto it = names.find(host);
  return it == names.end() ? host : it->second;
}

Handler legacy_relay(std::vector<Destination> allow, NameMap names) {
  return [allow = std::move(allow), names = std::move(names)](Session s) -> asio::awaitable<void> {
    const auto request = co_await s.transport->read_message();
    const auto dest = parse_destination_request(request);
    if (!dest) co_return;
    if (!allows(allow, *dest)) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    const std::string service = std::to_string(dest->port);
    auto [rec, results] = co_await resolver.async_resolve(dial_host(names, dest->host), service, kTuple);
    if (rec || results.empty()) co_return;
    asio::ip::tcp::socket out(ex);
    auto [cec] = co_await out.async_connect(results.begin()->endpoint(), kTuple);
    if (cec) co_return;
    std::error_code ec;
    out.set_option(asio::ip::tcp::no_delay(true), ec);
    auto target = ss::make_tcp_stream(std::move(out));
    co_await relay(*s.transport, *target);
  };
}

}  // namespace sarn::exitsim
