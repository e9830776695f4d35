/*
 * Tests how a carrier to the exit is opened and used, from pure text functions up to live
 * connections. The first tests check the upgrade request and reply, the destination request and
 * the hello texts without a network. The OpenCarrier tests then run open_carrier, mostly against
 * an ExitSim on loopback: dial, HTTP upgrade, Noise handshake, hello, and afterwards encrypted
 * traffic through carrier_stream. Failures must surface as IoError with a fixed kind and text. The
 * last tests set socket options on plain local sockets and read them back from the kernel.
 */
#include "sarnsocket/tunnel.hpp"

#include "sarnsocket/hello.hpp"
#include "support/memory_stream.hpp"

#include <exitsim/exitsim.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace {

using ss::ErrorKind;
using ss::IoError;
using ss::testing::bytes_of;
using sarn::exitsim::ExitSim;
using namespace std::chrono_literals;

// Wraps the result in an optional, which has an empty state whether or not Carrier has one. An
// exception from the operation passes through the co_await to whoever waits on the result.
asio::awaitable<std::optional<ss::tunnel::Carrier>> boxed(asio::awaitable<ss::tunnel::Carrier> op) {
  auto carrier = co_await std::move(op);
  co_return std::move(carrier);
}

// Blocks the test thread until the carrier is open. The optional is dereferenced unchecked because
// boxed either returns a carrier or throws. The zone and client id are fixed here, which is why
// the hellos expected below contain "Europe/Berlin" and "c1". Without a key argument the
// simulator's own public key is used.
ss::tunnel::Carrier open(sarn::rt::Runtime& rt, const ExitSim& sim, bool mux = false,
                         std::chrono::milliseconds deadline = 3000ms, std::optional<ss::noise::Key> key = {}) {
  ss::tunnel::OpenOptions o;
  o.deadline = deadline;
  auto op = ss::tunnel::open_carrier("Europe/Berlin", "c1", sim.endpoint(), key.value_or(sim.public_key()), mux, o);
  return std::move(*rt.block_on(boxed(std::move(op))));
}

// A failed query records a test failure and returns -1, so the comparison at the call site fails
// too instead of ending the test.
int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0) << strerror(errno);
  return v;
}

TEST(UpgradeRequest, ExactText) {
  EXPECT_EQ(ss::tunnel::upgrade_request("cdn.example", "/ws/a"),
            "GET /ws/a HTTP/1.1\r\nHost: cdn.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
}

TEST(UpgradeReply, ParseTable) {
  using S = ss::tunnel::UpgradeReply::State;
  // The flag ended says that the peer sends no more, so the same bytes can mean "wait" or
  // "rejected". A status other than HTTP/1.1 101 is refused from its first line, while a 101 is
  // accepted only with its blank line. The oversized row holds 19 + 1100 = 1119 bytes without one,
  // past the limit of 1024.
  struct Case {
    const char* name;
    std::string data;
    bool ended;
    S state;
    std::string error;   // Rejected
    ErrorKind kind;      // Rejected
    std::size_t header;  // Accepted
  };
  // The next row appends frame bytes that begin with NUL, hence the string built with an explicit
  // length; the header length must still be ok.size().
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const Case cases[] = {
      {"101 with headers", ok, false, S::Accepted, "", ErrorKind::Other, ok.size()},
      {"101 then frame bytes", ok + std::string("\x00\x30", 2), false, S::Accepted, "", ErrorKind::Other, ok.size()},
      {"200 OK with headers", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, S::Rejected,
       "upgrade rejected: HTTP/1.1 200 OK", ErrorKind::ConnectionRefused, 0},
      {"200 status line alone is enough to refuse", "HTTP/1.1 200 OK\r\n", false, S::Rejected,
       "upgrade rejected: HTTP/1.1 200 OK", ErrorKind::ConnectionRefused, 0},
      {"HTTP/1.0 101", "HTTP/1.0 101 Switching Protocols\r\n\r\n", false, S::Rejected,
       "upgrade rejected: HTTP/1.0 101 Switching Protocols", ErrorKind::ConnectionRefused, 0},
      {"nothing, then the end", "", true, S::Rejected, "upgrade rejected: <no response>", ErrorKind::ConnectionRefused, 0},
      {"not UTF-8", "\xff\xfe\r\n\r\n", false, S::Rejected, "upgrade rejected: <no response>", ErrorKind::ConnectionRefused, 0},
      {"line without LF, then the end", "HTTP/1.1 503", true, S::Rejected, "upgrade rejected: HTTP/1.1 503",
       ErrorKind::ConnectionRefused, 0},
      {"short reply, then the end", "HTTP/1.1", true, S::Rejected, "upgrade rejected: HTTP/1.1", ErrorKind::ConnectionRefused, 0},
      // Sound form: the reply is read up to its blank line.
      {"exactly the 12 bytes waits for the headers", "HTTP/1.1 101", false, S::NeedMore, "", ErrorKind::Other, 0},
      {"status line only waits for the headers", "HTTP/1.1 101 Switching Protocols\r\n", false, S::NeedMore, "",
       ErrorKind::Other, 0},
      {"101 that ends inside its headers", "HTTP/1.1 101 Switching\r\n", true, S::Rejected,
       "upgrade reply ended inside its headers", ErrorKind::UnexpectedEof, 0},
      {"101 without a blank line in 1024 bytes", "HTTP/1.1 101 x\r\nX: " + std::string(1100, 'a'), false, S::Rejected,
       "upgrade reply headers longer than 1024 bytes", ErrorKind::InvalidData, 0},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.data);
    const auto r = ss::tunnel::parse_upgrade_reply(b, c.ended);
    EXPECT_EQ(r.state, c.state) << c.name;
    // Error, kind and header length are compared only in the state that gives them a meaning; the
    // other rows hold fillers.
    if (c.state == S::Rejected) {
      EXPECT_EQ(r.error, c.error) << c.name;
      EXPECT_EQ(r.kind, c.kind) << c.name;
    }
    if (c.state == S::Accepted) {
      EXPECT_EQ(r.header_len, c.header) << c.name;
    }
  }
}

TEST(UpgradeReply, ReaderKeepsBytesAfterTheHeadersAndCopesWithSplits) {
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nFRAME";
  // The headers are 34 + 20 + 2 = 56 bytes. As 56 is a multiple of 7, full reads of seven bytes
  // also end exactly where FRAME begins; only the unlimited read is sure to fetch the surplus.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    ss::testing::MemoryStream s(bytes_of(reply), chunk);
    const auto rest = ss::testing::run_sync(ss::tunnel::read_upgrade_reply(s));
    // With one-byte reads nothing beyond the headers is read; larger reads hand the surplus back.
    std::string got(rest.begin(), rest.end());
    // Stands in one '?' for each byte still in the stream, so handed-back and unread bytes must
    // add up to the five of FRAME, with none lost or duplicated.
    got += std::string(s.unread(), '?');
    EXPECT_EQ(got.size(), 5u);
    if (chunk == SIZE_MAX) {
      EXPECT_EQ(got, "FRAME");
    }
  }
}

TEST(DestinationRequest, Table) {
  using B = std::vector<std::uint8_t>;
  // Unlike a SOCKS5 CONNECT, this has no command or reserved byte: the address type follows the
  // leading 5 directly. The port is high byte first, 443 being 0x01BB.
  EXPECT_EQ(ss::tunnel::destination_request("10.1.2.3", 443), (B{5, 1, 10, 1, 2, 3, 0x01, 0xBB}));
  auto v6 = ss::tunnel::destination_request("::1", 80);
  // 2 + 16 + 2 = 20 bytes. Fatal on a mismatch because the next lines index into the vector; index
  // 17 is the last address byte.
  ASSERT_EQ(v6.size(), 20u);
  EXPECT_EQ(v6[1], 4);
  EXPECT_EQ(v6[17], 1);
  EXPECT_EQ(ss::tunnel::destination_request("a.b", 8080), (B{5, 3, 3, 'a', '.', 'b', 0x1F, 0x90}));
  EXPECT_EQ(ss::tunnel::destination_request(std::string(255, 'x'), 1).size(), 2u + 1 + 255 + 2);
  // Not an IPv4 literal (leading zero parts are a name to the exit, not an address).
  EXPECT_EQ(ss::tunnel::destination_request("1.2.3", 1)[1], 3);
  // The name length is sent in one byte, so 255 is the longest that fits, and the values just
  // outside 1 to 255 must throw instead of wrapping.
  for (const std::string& bad : {std::string(), std::string(256, 'x')}) {
    try {
      ss::tunnel::destination_request(bad, 1);
      ADD_FAILURE() << "accepted a name of " << bad.size() << " bytes";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_STREQ(e.what(), "destination hostname length out of range");
    }
  }
}

TEST(Hello, Texts) {
  EXPECT_EQ(ss::ctl::legacy_hello("", "c1"), "META||||c1");
  EXPECT_EQ(ss::ctl::legacy_hello("Europe/Berlin", "c1"), "META|Europe/Berlin|||c1");
  // With both flags off the given tag is left out and the text stops after a single bar. With a
  // flag on, a second bar and the capability list follow.
  EXPECT_EQ(ss::ctl::mux_hello_text("Europe/Berlin", "c1", false, false, "ios-2"), "MUX2|Europe/Berlin|||c1|");
  EXPECT_EQ(ss::ctl::mux_hello_text("Europe/Berlin", "c1", true, true, "ios-2"), "MUX2|Europe/Berlin|ios-2||c1||blk1,msg1");
  EXPECT_EQ(ss::ctl::mux_hello_text("Europe/Berlin", "c1", true, false, ""), "MUX2|Europe/Berlin|||c1||blk1");
  EXPECT_EQ(ss::ctl::mux_hello_text("Europe/Berlin", "c1", false, true, "t"), "MUX2|Europe/Berlin|t||c1||msg1");
  // Nothing is escaped.
  EXPECT_EQ(ss::ctl::legacy_hello("a|b", "c"), "META|a|b|||c");
}

// --- against the exit simulator ---

struct OpenCase {
  const char* name;
  // One string for each segment the simulator sends; an empty list means that it answers nothing.
  std::vector<std::string> reply;
  bool handshake;
  ErrorKind kind;
  std::string text;  // exact, or a prefix when it ends in ": "
};

// Opens a carrier that must fail and compares the IoError. Only name, kind and text of the case
// are read here; the caller has to build the simulator from reply and handshake itself.
void expect_open_error(sarn::rt::Runtime& rt, const ExitSim& sim, const OpenCase& c, std::chrono::milliseconds deadline = 3000ms) {
  try {
    open(rt, sim, false, deadline);
    ADD_FAILURE() << c.name << ": opened";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    const std::string what = e.what();
    // Texts ending in ": " are followed by a detail worded elsewhere, so only the beginning is
    // compared. With start position 0, rfind can match nowhere but at the front.
    if (c.text.size() > 2 && c.text.substr(c.text.size() - 2) == ": ")
      EXPECT_EQ(what.rfind(c.text, 0), 0u) << c.name << ": " << what;
    else
      EXPECT_EQ(what, c.text) << c.name;
  }
}

TEST(OpenCarrier, AcceptsAndSendsTheLegacyHello) {
  sarn::rt::Runtime rt(2);
  ExitSim sim;
  auto carrier = open(rt, sim);
  // The simulator runs concurrently with the test, so its records are read only after the hello
  // has arrived; at(0) could otherwise find an empty list.
  ASSERT_TRUE(sim.wait_hellos(1, 3s));
  EXPECT_EQ(sim.hellos().at(0), "META|Europe/Berlin|||c1");
  EXPECT_EQ(sim.requests().at(0), ss::tunnel::upgrade_request("exit.test", "/"));
  EXPECT_EQ(carrier.label, sim.endpoint().label());
  EXPECT_EQ(carrier.session.send_nonce(), 1u);  // the hello was the first transport message
  // A carrier of its own has no keepalive; every carrier socket is marked.
  EXPECT_EQ(int_opt(carrier.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Setting SO_MARK takes a privilege that an ordinary user lacks, so the mark can be expected
  // only when running as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(static_cast<std::uint32_t>(int_opt(carrier.fd, SOL_SOCKET, SO_MARK)), *ss::protect::fwmark());
  }
}

TEST(OpenCarrier, MultiplexedHelloAndKeepalive) {
  sarn::rt::Runtime rt(2);
  ExitSim sim;
  struct Case {
    bool blk, msg;
    std::string expect;
  };
  // The tag stays set for both rows, yet the first must not send it, as it announces no
  // capability.
  ss::ctl::APP_TAG.set("ios-2");
  const Case cases[] = {{false, false, "MUX2|Europe/Berlin|||c1|"},
                        {true, true, "MUX2|Europe/Berlin|ios-2||c1||blk1,msg1"}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    ss::ctl::CAP_BLOCKING = c.blk;
    ss::ctl::CAP_MESSAGING = c.msg;
    auto carrier = open(rt, sim, true);
    // One simulator serves both rows and its hellos add up, so the wait is for the running total
    // and the newest entry is the one compared.
    ASSERT_TRUE(sim.wait_hellos(++n, 3s));
    EXPECT_EQ(sim.hellos().back(), c.expect);
    EXPECT_EQ(int_opt(carrier.fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.expect;
    // An idle carrier whose peer has vanished is given up after 45 + 4 * 15 = 105 seconds.
    EXPECT_EQ(int_opt(carrier.fd, IPPROTO_TCP, TCP_KEEPIDLE), 45);
    EXPECT_EQ(int_opt(carrier.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(int_opt(carrier.fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
  }
  // These settings outlive the test body, so they are reset for tests that run later in the same
  // process.
  ss::ctl::CAP_BLOCKING = false;
  ss::ctl::CAP_MESSAGING = false;
  ss::ctl::APP_TAG.clear();
}

TEST(OpenCarrier, BadRepliesTable) {
  sarn::rt::Runtime rt(2);
  const OpenCase cases[] = {
      {"200 OK", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, ErrorKind::ConnectionRefused,
       "upgrade rejected: HTTP/1.1 200 OK"},
      {"closed without a byte", {}, false, ErrorKind::ConnectionRefused, "upgrade rejected: <no response>"},
      {"HTTP/1.0 101", {"HTTP/1.0 101 Switching Protocols\r\n\r\n"}, false, ErrorKind::ConnectionRefused,
       "upgrade rejected: HTTP/1.0 101 Switching Protocols"},
      {"101, then the connection ends before message 2", {sarn::exitsim::kAcceptReply}, false, ErrorKind::UnexpectedEof,
       "early eof"},
  };
  // The reply is fixed when a simulator is constructed, so each row gets its own. In the last row
  // the upgrade succeeds and the connection then ends, which must be reported as an early end and
  // not as a refusal.
  for (const auto& c : cases) {
    sarn::exitsim::Options o;
    o.upgrade_reply = c.reply;
    o.handshake = c.handshake;
    ExitSim sim(o);
    expect_open_error(rt, sim, c);
  }
}

// Sound form: headers that arrive in a later segment are skipped, not read as frames.
TEST(OpenCarrier, ReplySplitAcrossSegmentsIsAccepted) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::Options o;
  o.upgrade_reply = {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n\r\n"};
  // The pauses between the three pieces make it likely that the reader sees them separately; they
  // add up to far less than the default deadline of 3000 ms.
  o.segment_gap = 40ms;
  ExitSim sim(o);
  auto carrier = open(rt, sim);
  EXPECT_TRUE(sim.wait_hellos(1, 3s));
}

// Sound form: exactly "HTTP/1.1 101" with no blank line is not yet a reply; the open waits for the rest
// until its deadline.
TEST(OpenCarrier, BareStatusWithoutHeadersRunsIntoTheDeadline) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::Options o;
  o.upgrade_reply = {"HTTP/1.1 101"};
  ExitSim sim(o);
  // The timeout error must name the endpoint by address and port, and the port is known only once
  // the simulator listens.
  const std::string label = "127.0.0.1:" + std::to_string(sim.port());
  expect_open_error(rt, sim, {"exact 12 bytes", {}, false, ErrorKind::TimedOut, label + " handshake timed out"}, 300ms);
}

TEST(OpenCarrier, SilentServerTimesOutWithTheEndpointLabel) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::Options o;
  o.silent = true;
  ExitSim sim(o);
  const std::string label = "127.0.0.1:" + std::to_string(sim.port());
  const auto start = std::chrono::steady_clock::now();
  expect_open_error(rt, sim, {"silent", {}, false, ErrorKind::TimedOut, label + " handshake timed out"}, 250ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the open really waited out its deadline. The upper bound leaves
  // room for a slow machine, and the single connection shows that the dial was not repeated.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(sim.connections(), 1u);
}

TEST(OpenCarrier, WrongServerKeyFailsAtMessage2) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::Options o;
  o.wrong_key = true;
  ExitSim sim(o);
  // The text ends in ": ", so only this prefix is compared and the cause after it may vary.
  expect_open_error(rt, sim, {"wrong key", {}, false, ErrorKind::Other, "noise msg2: "});
}

TEST(OpenCarrier, RefusedDialPassesTheDialError) {
  sarn::rt::Runtime rt(1);
  // The simulator is destroyed at the end of the block, which leaves a port that was valid a
  // moment ago but has no listener, so the dial is refused at once.
  std::uint16_t port;
  {
    ExitSim gone;
    port = gone.port();
  }
  auto ep = ss::config::Endpoint{};
  ep.host = "127.0.0.1";
  ep.port = port;
  auto op = ss::tunnel::open_carrier("", "c", ep, ss::noise::Key{}, false);
  try {
    rt.block_on(boxed(std::move(op)));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionRefused) << e.what();
  }
}

TEST(OpenCarrier, GarbageAfterTheHandshakeEndsTheCarrierWithDecryptError) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::Options o;
  o.garbage_after_hello = true;
  ExitSim sim(o);
  auto stream = ss::tunnel::carrier_stream(open(rt, sim));
  // The lambda captures nothing and takes the stream by reference. That is sound because block_on
  // does not return before the coroutine has ended, and the stream lives longer than that. The
  // returned 0 carries no meaning.
  auto read_one = [](ss::noise::NoiseStream& s) -> asio::awaitable<int> {
    std::uint8_t b[8];
    co_await s.read_some(b);
    co_return 0;
  };
  try {
    rt.block_on(read_one(*stream));
    FAIL() << "garbage decrypted";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    // Opening succeeds here; the failure shows up only at the first read, when the bytes sent
    // after the handshake cannot be decrypted.
    EXPECT_EQ(std::string(e.what()).rfind("noise decrypt: ", 0), 0u) << e.what();
  }
}

// A carrier of its own end to end: destination request after the hello, then a raw relay through the
// simulator to a local echo server; half-close passes through.
TEST(OpenCarrier, LegacyCarrierRelaysToAnAllowedDestination) {
  sarn::rt::Runtime rt(2);
  // Port 0 lets the kernel choose a free port, which is read back for the allow list and for the
  // destination request.
  asio::ip::tcp::acceptor echo(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  // The coroutine refers to the acceptor by reference, so the acceptor must outlive it. The lambda
  // itself is handed to co_spawn, not the result of calling it, so that its captures stay alive
  // while it is suspended.
  asio::co_spawn(rt.executor(), [&echo]() -> asio::awaitable<void> {
    auto accepted = co_await echo.async_accept(asio::use_awaitable);
    auto s = ss::make_tcp_stream(std::move(accepted));
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      const auto n = co_await s->read_some(buf);
      if (n == 0) break;
      co_await s->write_all({buf.data(), n});
    }
    // Reading 0 bytes means that the client has finished sending. Passing the end back is what
    // lets the client's own read loop finish.
    co_await s->shutdown_write();
  }, asio::detached);
  sarn::exitsim::Options o;
  o.relay_allow = {{"127.0.0.1", echo.local_endpoint().port()}};
  ExitSim sim(o);
  auto stream = ss::tunnel::carrier_stream(open(rt, sim));
  auto talk = [](ss::noise::NoiseStream& s, std::uint16_t port) -> asio::awaitable<std::vector<std::uint8_t>> {
    const auto req = ss::tunnel::destination_request("127.0.0.1", port);
    // The exit takes the first message after the hello as the destination, so this must go out
    // before any payload.
    co_await s.write_message(req);
    // More than the 65535 bytes one Noise message can hold, so write_all has to split it. The
    // pattern repeats every 251 bytes, which does not line up with power-of-two block sizes, so a
    // lost or swapped block changes the content.
    std::vector<std::uint8_t> data(150000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    co_await s.write_all(data);
    // Closes the sending direction only; the echoed data is still read afterwards.
    co_await s.shutdown_write();
    std::vector<std::uint8_t> got, buf(10000);
    for (;;) {
      const auto n = co_await s.read_some(buf);
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, data);
    co_return got;
  };
  EXPECT_EQ(rt.block_on(talk(*stream, echo.local_endpoint().port())).size(), 150000u);
}

TEST(OpenCarrier, DestinationNotAllowedIsRefused) {
  sarn::rt::Runtime rt(2);
  ExitSim sim;  // allows nothing
  auto stream = ss::tunnel::carrier_stream(open(rt, sim));
  auto talk = [](ss::noise::NoiseStream& s) -> asio::awaitable<std::size_t> {
    const auto req = ss::tunnel::destination_request("127.0.0.1", 9);
    co_await s.write_message(req);
    std::uint8_t b[16];
    co_return co_await s.read_some(b);
  };
  // A refusal reaches the client as an orderly end of stream, not as an exception or an error
  // message.
  EXPECT_EQ(rt.block_on(talk(*stream)), 0u);  // the exit closed the carrier
}

TEST(CarrierKeepalive, FailureIsLoggedAndNotFatal) {
  std::vector<std::string> lines;
  std::mutex m;
  sarn::log::set_max_level(sarn::log::Level::warn);
  sarn::log::set_sink([&](sarn::log::Level, std::string_view target, std::string_view msg) {
    // The lock keeps the list consistent if messages are logged from several threads.
    std::lock_guard l(m);
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  // A UDP socket posing as TCP: SO_KEEPALIVE is accepted, the TCP-level idle option is not.
  asio::io_context ctx;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  asio::ip::tcp::socket udp(ctx);
  // From here on the socket object owns the descriptor and closes it, so there is no close call
  // for fd.
  udp.assign(asio::ip::tcp::v4(), fd);
  ss::tunnel::set_carrier_keepalive(udp);
  // The first option stays on although a later one failed: what was already set is not rolled
  // back.
  EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The sink refers to the local list and mutex, so it must be removed before they go out of
  // scope. It comes ahead of the fatal check below, which can leave the test early.
  sarn::log::set_sink({});
  sarn::log::set_max_level(sarn::log::Level::off);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sarnsocket_core::tunnel carrier keepalive not set: ", 0), 0u) << lines[0];
}

// Returns the last number in the file: the third of "min default max" in tcp_wmem and tcp_rmem, or
// the single value in wmem_max and rmem_max. If nothing can be read the result is -1.
long long sysctl_max(const char* path) {
  std::ifstream f(path);
  long long v = 0, last = -1;
  while (f >> v) last = v;
  return last;
}

// Whichever reaches further: the kernel's own tuning up to tcp_wmem/tcp_rmem's maximum, or an explicit
// size up to wmem_max/rmem_max (which the kernel doubles). Read from this machine's settings.
TEST(CarrierBuffers, TakeWhicheverLimitReachesFurther) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket c(ctx);
  // Works before accept is called because the kernel completes the handshake from the listen
  // backlog, so one thread can play both ends.
  c.connect(acc.local_endpoint());
  auto s = acc.accept();
  struct Case {
    int option;
    const char *tuned, *allowed;
  } cases[] = {{SO_SNDBUF, "/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/core/wmem_max"},
               {SO_RCVBUF, "/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/core/rmem_max"}};
  // Taken before the call under test, because a buffer that is not raised must keep exactly this
  // size.
  std::vector<int> before;
  for (const auto& k : cases) before.push_back(int_opt(c.native_handle(), SOL_SOCKET, k.option));
  ss::tunnel::size_carrier_buffers(c.native_handle());
  for (std::size_t i = 0; i < 2; ++i) {
    // The request is capped at 32 MiB, however high the machine's limit is.
    const long long asked = std::min(sysctl_max(cases[i].allowed), 32LL << 20);
    // With an allowed maximum of 212992 and a tuned maximum of 4194304, the doubled 425984 reaches
    // less far, so the buffer must stay untouched. With 16777216 allowed, the doubled 33554432
    // wins and is set. An explicit size ends the kernel's own tuning of that buffer, so it has to
    // pay for itself.
    const bool raised = 2 * asked > sysctl_max(cases[i].tuned);
    EXPECT_EQ(int_opt(c.native_handle(), SOL_SOCKET, cases[i].option), raised ? 2 * asked : before[i]) << i;
  }
  // A round trip once bytes went both ways; none on a socket that is not TCP.
  std::array<char, 1> b{'x'};
  // The byte travels both ways so that the kernel has acknowledged data from which to estimate the
  // round trip.
  asio::write(c, asio::buffer(b));
  asio::read(s, asio::buffer(b));
  asio::write(s, asio::buffer(b));
  asio::read(c, asio::buffer(b));
  EXPECT_GT(ss::tunnel::carrier_round_trip(c.native_handle()).count(), 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zero stands for "not known", so a caller must not take it for a measured time.
  EXPECT_EQ(ss::tunnel::carrier_round_trip(udp).count(), 0);
  ::close(udp);
}

}  // namespace
