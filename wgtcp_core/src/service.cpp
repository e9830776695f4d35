/*
 * Runs one tunnel from a parsed configuration until it ends. service_task wraps run_service, which
 * decodes the keys, builds the peer and network stack, and then races the carrier loop, the SOCKS5
 * listener and a wait for shutdown. The listener passes open requests to the carrier over a
 * channel, and the first branch to return decides the result. Whatever happens, service_task
 * signals the end last.
 */
#include "wgtcp/service.hpp"

#include "wgtcp/carrier.hpp"
#include "wgtcp/netstack.hpp"
#include "wgtcp/socks5.hpp"
#include "wgtcp/wg_peer.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <runtime/channel.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <charconv>

namespace wgtcp {

namespace {

asio::awaitable<void> wait_shutdown(sarn::rt::WatchReceiver<bool> shutdown) {
  // A new value or a dropped sender both mean: finish.
  (void)co_await shutdown.changed();
}

// Splits at the last colon, because an IPv6 host holds colons itself: "[::1]:1080" gives host
// "::1", once the brackets are cut, and port 1080.
Result<asio::ip::tcp::endpoint> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error("socks_listen " + text + " is not an address and port");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, perr] = std::from_chars(first, last, port);
  // from_chars stops quietly at the first non-digit, so "10x" is caught only by end != last; 65536
  // parses well but would not fit the 16-bit cast below.
  if (ec || perr != std::errc{} || end != last || first == last || port > 65535)
    return Error("socks_listen " + text + " is not an address and port");
  return asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

asio::awaitable<Result<void>> run_service(Config config, sarn::rt::WatchReceiver<bool> shutdown,
                                          carrier::LoopOptions loop, sarn::rt::Runtime* runtime) {
  auto private_key = config.private_key_bytes();
  if (!private_key) co_return Error("private_key", private_key.error());
  auto peer_key = config.peer_public_key_bytes();
  if (!peer_key) co_return Error("peer_public_key", peer_key.error());
  auto preshared = config.preshared_key_bytes();
  if (!preshared) co_return Error("preshared_key", preshared.error());
  auto peer = std::make_unique<PeerAdapter<WgPeer>>(*private_key, *peer_key, *preshared, config.persistent_keepalive);

  set_tunnel_is_ipv6(config.address.is_v6());
  auto created = NetStack::create(config.address, config.prefix_len, config.gateway,
                                  static_cast<std::size_t>(config.mtu), loop.clock->now());
  if (auto* err = std::get_if<std::string>(&created)) co_return Error("network stack", Error(*err));
  auto stack = std::move(std::get<std::unique_ptr<NetStack>>(created));

  // This channel is the only link between the two halves: the listener gets the sender, the
  // carrier owns the receiver.
  auto [requests_tx, requests_rx] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
  auto listen = parse_listen(config.socks_listen);
  if (!listen) co_return listen.error();
  Carrier carrier(config.endpoint, std::move(peer), std::move(stack), std::move(requests_rx));

  socks5::FrontOptions front;
  front.executor = runtime != nullptr ? runtime->executor() : co_await asio::this_coro::executor;
  front.runtime = runtime;

  // A run time already set by the caller in the loop options is kept.
  if (loop.runtime == nullptr) loop.runtime = runtime;
  using namespace asio::experimental::awaitable_operators;
  auto carrier_branch = carrier::run(std::move(carrier), loop);
  auto listener_branch = socks5::serve(*listen, std::move(requests_tx), front);
  auto shutdown_branch = wait_shutdown(std::move(shutdown));
  // The first branch to return cancels the others, even when it returns an error Result, since
  // only an exception counts as failure here.
  auto race = std::move(carrier_branch) || std::move(listener_branch) || std::move(shutdown_branch);
  auto outcome = co_await std::move(race);
  // The index follows the operand order above, so reordering the race means renumbering the cases;
  // only shutdown, index 2, ends without an error.
  switch (outcome.index()) {
    case 0:
      co_return Error("carrier loop ended");
    case 1: {
      const auto& served = std::get<1>(outcome);
      if (served.ok()) co_return Error("socks5 listener exited");
      co_return Error("socks5 listener exited", served.error());
    }
    default:
      co_return Result<void>{};
  }
}

asio::awaitable<void> service_task(Config config, sarn::rt::WatchReceiver<bool> shutdown, carrier::LoopOptions loop,
                                   sarn::rt::Runtime* runtime, sarn::rt::OneShotSender<bool> finished) {
  Result<void> result;
  // The operation lives inside the try block, so its frame, with the carrier and stack, is gone
  // before finished is sent; shut_down waits for that signal.
  try {
    auto op = run_service(std::move(config), std::move(shutdown), std::move(loop), runtime);
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  if (!result) SARN_LOG_WARN(kServiceLogTarget, "tunnel exited: {}", result.error().full());
  finished.send(true);
}

}  // namespace wgtcp
