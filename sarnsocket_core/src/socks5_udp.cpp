// UDP ASSOCIATE: the client's datagrams travel whole, each behind a 2-byte length, over one stream
// of a multiplexed carrier; the TCP control connection holds the association open.
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/socks5.hpp"

#include <runtime/log.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

namespace ss::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;
// With this token a failed socket operation returns its error code as the first tuple element
// instead of throwing, so the loops below can choose between ending and going on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kControlRead = 256;
// The largest value the 2-byte length prefix can express, so a datagram that fits this buffer can
// be framed without a range check.
constexpr std::size_t kDatagramMax = 65535;
constexpr std::size_t kSendBufferStart = 2048;

// Reads and discards the control connection until it ends or fails.
asio::awaitable<void> drain_control(ByteStream& client) {
  std::array<std::uint8_t, kControlRead> sink{};
  // A read error ends the loop just like a clean end. Returning normally matters because the `||`
  // in udp_associate counts a completed operation as the winner, whereas one that throws leaves it
  // waiting for the others.
  try {
    for (;;) {
      const std::size_t n = co_await client.read_some(sink);
      if (n == 0) break;
    }
  } catch (const std::exception&) {
  }
}

// Asks the far side for a UDP association on a fresh stream and throws unless it agrees. After a
// normal return the stream carries nothing but length-prefixed datagrams.
asio::awaitable<void> udp_exchange(ByteStream& stream, bool is_protected) {
  static constexpr std::array<std::uint8_t, 4> kRequest{0x00, 0x02, 0x05, 0xFD};
  co_await stream.write_all(kRequest);
  // On a protected carrier the verdict precedes the answer on the stream. It has to be consumed
  // first, or its bytes would be read as the start of the 10-byte answer.
  if (is_protected) {
    auto vop = ctl::read_verdict(stream);
    const ctl::Verdict verdict = co_await std::move(vop);
    ctl::apply("udp", 0, verdict);
  }
  std::array<std::uint8_t, 10> answer{};
  co_await read_exact(stream, answer);
  if (answer[0] != 0x05 || answer[1] != 0x00)
    throw IoError(ErrorKind::ConnectionRefused, "mux UDP ASSOCIATE refused: " + hex_list(answer));
}

// The first datagram from the client's own address; datagrams from elsewhere are dropped.
asio::awaitable<std::size_t> first_datagram(asio::ip::udp::socket& relay, Bytes& buf, asio::ip::address client,
                                            asio::ip::udp::endpoint& sender) {
  for (;;) {
    auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), sender, kTuple);
    if (ec) throw io_error(ec);
    // An unspecified client address accepts a datagram from whichever sender comes first. On
    // return, sender holds the source of the accepted datagram, which udp_associate then connects
    // to.
    if (client.is_unspecified() || sender.address() == client) co_return n;
    SARN_LOG_DEBUG("sarnsocket_core::socks5", "[socks5] udp datagram from a foreign address dropped");
  }
}

// Starts with the n bytes that first_datagram left in buf, then alternates between sending a frame
// and receiving the next datagram. Errors on either side end it by returning, so that the `||` in
// udp_associate finishes and stops the other direction.
asio::awaitable<void> relay_up(asio::ip::udp::socket& relay, ByteStream& stream, Bytes& buf, std::size_t n,
                               flows::ByteCounter& counter) {
  Bytes frame;
  frame.reserve(kDatagramMax + 2);
  for (;;) {
    // Empty datagrams are skipped and put no frame on the stream.
    if (n > 0) {
      // Length goes high byte first: 300 bytes give 0x01 0x2C. Prefix and payload share one buffer
      // and one write, and the reserve above covers the largest frame, 65537 bytes.
      frame.assign({static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
      frame.insert(frame.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      try {
        co_await stream.write_all(frame);
      } catch (const std::exception&) {
        co_return;
      }
      counter.up.fetch_add(n);
    }
    auto [ec, got] = co_await relay.async_receive(asio::buffer(buf), kTuple);
    if (ec == asio::error::would_block) {
      n = 0;
      continue;
    }
    if (ec) co_return;
    n = got;
  }
}

// Reverses relay_up's framing: reads a length, then exactly that many bytes, and sends them as one
// datagram. The socket must already be connected, since async_send names no destination.
asio::awaitable<void> relay_down(asio::ip::udp::socket& relay, ByteStream& stream, flows::ByteCounter& counter) {
  Bytes buf(kSendBufferStart);
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    try {
      co_await read_exact(stream, len);
      // Bytes 0x05 0xDC give 1500. The buffer grows to the largest datagram met so far and is not
      // shrunk, hence the explicit l in the read and the send.
      const std::size_t l = std::size_t(len[0]) << 8 | len[1];
      if (buf.size() < l) buf.resize(l);
      co_await read_exact(stream, std::span(buf).first(l));
      // Counted once it has arrived over the stream, so a datagram that the local send then loses
      // is included.
      counter.down.fetch_add(l);
      auto [ec, sent] = co_await relay.async_send(asio::buffer(buf.data(), l), kTuple);
      (void)ec;  // a datagram the client cannot take is lost; the relay goes on
    } catch (const std::exception&) {
      co_return;
    }
  }
}


}  // namespace

// Sets up the carrier stream first, reports success to the client, then waits for its first
// datagram and relays until one side ends. Setup failures are answered with kCommandNotSupported
// before the exception is passed on.
asio::awaitable<void> udp_associate(ByteStream& client, asio::ip::address client_address,
                                    std::shared_ptr<Upstream> up) {
  using namespace asio::experimental::awaitable_operators;
  // The range check on active() also protects the endpoints() index used for the acquire below.
  if (!up->mux() || up->active() >= up->endpoints().size()) {
    co_await send_quietly(client, reply(kCommandNotSupported));
    co_return;
  }
  asio::ip::udp::socket relay(co_await asio::this_coro::executor);
  std::error_code ec;
  relay.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the kernel choose a free port. local_endpoint reads it back for the success reply,
  // and the loopback address limits the relay to programs on this machine.
  if (!ec) relay.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) {
    co_await send_quietly(client, reply(kCommandNotSupported));
    co_return;
  }
  const auto local = relay.local_endpoint(ec);
  if (ec) throw io_error(ec);

  const std::string tz = up->state().get_timezone();
  const std::string cid = up->state().client_id();
  // Declaration order matters: locals are destroyed in reverse, so the stream goes first, then the
  // hold, then the carrier they depend on.
  std::shared_ptr<mux::MuxCarrier> carrier;
  std::optional<mux::StreamHold> hold;
  std::unique_ptr<ByteStream> stream;
  // co_await is not allowed inside a catch handler, so the exception is stored here and the
  // refusal is sent after the try block.
  std::exception_ptr failure;
  try {
    auto aop = up->pool().acquire(tz, cid, up->endpoints()[up->active()], up->server_key());
    carrier = co_await std::move(aop);
    hold.emplace(carrier);
    // An earlier association on this carrier was refused or cut off, so fail at once without
    // opening another stream.
    if (carrier->no_udp.load()) throw IoError(ErrorKind::Unsupported, "carrier does not speak UDP (cached)");
    auto sop = carrier->open_stream();
    stream = co_await std::move(sop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await send_quietly(client, reply(kCommandNotSupported));
    std::rethrow_exception(failure);
  }

  bool in_time = false;
  try {
    auto xop = udp_exchange(*stream, carrier->blocking_accepted);
    in_time = co_await sarn::rt::with_timeout(up->clock(), up->options().udp_associate_limit, std::move(xop));
  } catch (const IoError& e) {
    // A refusal or an early end marks the carrier for later associations. A timeout does not, as
    // it may be passing.
    if (e.kind() == ErrorKind::ConnectionRefused || e.kind() == ErrorKind::UnexpectedEof) carrier->no_udp.store(true);
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Running out of time arrives as a false result, not an exception, so it is turned into one to
  // share the failure path below.
  if (!failure && !in_time) failure = std::make_exception_ptr(IoError(ErrorKind::TimedOut, "mux UDP ASSOCIATE timed out"));
  if (failure) {
    co_await send_quietly(client, reply(kCommandNotSupported));
    std::rethrow_exception(failure);
  }
  co_await client.write_all(reply(kSucceeded, {127, 0, 0, 1}, local.port()));

  Bytes buf(kDatagramMax);
  asio::ip::udp::endpoint sender;
  auto control = drain_control(client);
  auto first = first_datagram(relay, buf, client_address, sender);
  // Until the first datagram the client's UDP port is unknown, so there is nothing to relay;
  // meanwhile the client may still hang up. Index 0 is the control connection, index 1 the
  // datagram's size.
  auto started = co_await (std::move(control) || std::move(first));
  if (started.index() == 0) co_return;  // the client closed the control connection
  const std::size_t n = std::get<1>(started);
  // Fixes the peer: later sends need no address, and the kernel delivers only datagrams from this
  // sender.
  relay.connect(sender, ec);
  if (ec) throw io_error(ec);
  flows::ByteCounterRef counter;
  if (auto dest = udp_dest(std::span(buf).first(n))) counter = flows::open_udp(dest->host, dest->port);
  // A header that udp_dest cannot read still gets relayed. It merely gets a private counter, so
  // that *counter is valid below.
  if (!counter) counter = std::make_shared<flows::ByteCounter>();

  auto control2 = drain_control(client);
  auto upward = relay_up(relay, *stream, buf, n, *counter);
  auto downward = relay_down(relay, *stream, *counter);
  // Whichever finishes first ends the association: the control connection closing, or either
  // direction failing. The other two are cancelled.
  co_await (std::move(control2) || std::move(upward) || std::move(downward));
}

}  // namespace ss::socks5
