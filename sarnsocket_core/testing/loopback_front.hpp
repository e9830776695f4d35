// Test servers on an ephemeral loopback port: an accept loop on a strand of its own that hands
// each connection to a coroutine, and stops (and waits for the loop to end) when destroyed.
#pragma once

#include "sarnsocket/socks5.hpp"

#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace ss::testing {

class LoopbackServer {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  // Where each accepted connection lives and is served; by default the accept loop's strand.
  using Place = std::function<asio::any_io_executor()>;

  LoopbackServer(sarn::rt::Runtime& rt, Serve serve, Place place = {})
      : strand_(asio::make_strand(rt.executor())),
        acceptor_(strand_, {asio::ip::address_v4::loopback(), 0}),
        serve_(std::move(serve)),
        place_(std::move(place)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(strand_, accept_loop(), [done = done_](std::exception_ptr) { done->set_value(); });
  }
  ~LoopbackServer() {
    asio::post(strand_, [this] {
      std::error_code ec;
      acceptor_.close(ec);
    });
    done_->get_future().wait();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::optional<asio::ip::tcp::socket> s;
      const asio::any_io_executor where = place_ ? place_() : acceptor_.get_executor();
      try {
        s.emplace(co_await acceptor_.async_accept(where, asio::use_awaitable));
      } catch (const std::exception&) {
        co_return;
      }
      asio::co_spawn(where, serve_(std::move(*s)), asio::detached);
    }
  }
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  Place place_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

// The SOCKS5 front of one upstream.
class Front {
 public:
  Front(sarn::rt::Runtime& rt, std::shared_ptr<socks5::Upstream> up, LoopbackServer::Place place = {})
      : up_(std::move(up)),
        server_(
            rt, [up = up_](asio::ip::tcp::socket s) { return socks5::serve_client(std::move(s), up); },
            std::move(place)) {}
  std::uint16_t port() const { return server_.port(); }
  socks5::Upstream& upstream() { return *up_; }

 private:
  std::shared_ptr<socks5::Upstream> up_;
  LoopbackServer server_;
};

}  // namespace ss::testing
