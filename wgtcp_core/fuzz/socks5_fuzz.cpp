// The service's SOCKS5 front on arbitrary client bytes, with a fake carrier loop that answers an
// error, drops the request or opens a stream (first input byte), over a socket pair.
#include "wgtcp/socks5.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

using namespace wgtcp;

namespace {

asio::awaitable<void> fake_carrier(sarn::rt::Receiver<OpenRequest> requests, int mode) {
  auto req = co_await requests.recv();
  if (!req) co_return;
  if (mode == 0) {
    req->reply.send(Error("refused"));
  } else if (mode == 2) {
    auto [to_tunnel, from_client] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
    auto [to_client, from_tunnel] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
    req->reply.send(StreamEnds{std::move(to_tunnel), std::move(from_tunnel), StreamWaker{}});
    Chunk echo{'o', 'k'};
    auto op = to_client.send(std::move(echo));
    co_await std::move(op);
    while (auto chunk = co_await from_client.recv()) {
    }
  }
  // mode 1: the request (and its one-shot) is dropped unanswered
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const std::size_t n = std::min<std::size_t>(size - 1, 60000);  // fits the socket buffer
  if (n > 0 && write(fds[0], data + 1, n) != static_cast<ssize_t>(n)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[0], SHUT_WR);

  asio::io_context ctx;
  auto client = std::make_shared<socks5::Socket>(ctx);
  client->assign(asio::ip::tcp::v4(), fds[1]);
  set_tunnel_is_ipv6(data[0] & 0x10);
  socks5::FrontOptions opts;
  opts.executor = ctx.get_executor();
  opts.resolve = [](const std::string& name, std::uint16_t) {
    std::vector<asio::ip::address> out;
    if (!name.empty() && name[0] == 'a') out = {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("10.0.0.1")};
    return out;
  };
  {
    auto [tx, rx] = sarn::rt::channel<OpenRequest>(4);
    asio::co_spawn(ctx, fake_carrier(std::move(rx), data[0] % 3), asio::detached);
    asio::co_spawn(ctx, socks5::handle_connection(client, std::move(tx), opts), asio::detached);
  }
  client.reset();
  ctx.run();
  close(fds[0]);
  return 0;
}
