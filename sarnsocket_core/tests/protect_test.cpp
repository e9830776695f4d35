/*
 * Exercises socket protection and dialling against real loopback sockets. The test helpers supply
 * targets that accept, refuse or hang, and dial_sync drives the awaitable dial to its end on a
 * Runtime, so a failed dial reaches the test as a thrown IoError. Name lookups can be replaced
 * through DialOptions::resolver, which lets a test choose the exact address list. The socket mark
 * is a setting that outlives a single dial, so a test that changes it has to put the default back.
 */
#include "sarnsocket/protect.hpp"

#include "sarnsocket/error.hpp"

#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using asio::ip::tcp;
using ss::ErrorKind;
using ss::IoError;

// Parses either address family: the table below passes IPv6 literals through it too. The default
// port just has to be equal on both sides of a comparison.
tcp::endpoint v4(const char* a, std::uint16_t port = 1) { return {asio::ip::make_address(a), port}; }

TEST(DialOrder, Table) {
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> in;
    std::vector<tcp::endpoint> out;
  };
  const auto a = v4("2001:db8::a"), b = v4("2001:db8::b"), c = v4("2001:db8::c"), d = v4("192.0.2.4"),
             e = v4("192.0.2.5"), f = v4("2001:db8::f");
  const auto v1 = v4("10.0.0.1"), v2 = v4("10.0.0.2"), v3 = v4("10.0.0.3"), v4_ = v4("10.0.0.4"), v5 = v4("10.0.0.5"),
             v6 = v4("10.0.0.6");
  // The family of the first address leads and the two families alternate up to four entries. In
  // the first row a (v6) is followed by d (v4), b and e, and c falls to the cap. In the second row
  // the single v4 address takes the second place and the remaining places go to v6 in resolver
  // order.
  const Case cases[] = {
      {"three v6 then two v4", {a, b, c, d, e}, {a, d, b, e}},
      {"five v6 and one v4", {a, b, c, f, v4("2001:db8::9"), d}, {a, d, b, c}},
      {"six v4 keep resolver order, cap 4", {v1, v2, v3, v4_, v5, v6}, {v1, v2, v3, v4_}},
      {"v4 first prefers v4", {d, a, e, b}, {d, a, e, b}},
      {"one address", {d}, {d}},
      {"empty", {}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(ss::protect::dial_order(k.in), k.out) << k.name;
}

TEST(LookupText, BracketsHostsWithColons) {
  EXPECT_EQ(ss::protect::lookup_text("exit.example", 443), "exit.example:443");
  EXPECT_EQ(ss::protect::lookup_text("fe80::1%lo", 80), "[fe80::1%lo]:80");
}

// Port 0 lets the kernel pick a free port, read back through port(). Nothing calls accept: the
// kernel completes the handshake for a listening socket by itself, so a dial succeeds although the
// io_context is not run.
struct Listener {
  explicit Listener(asio::io_context& ctx, const char* addr = "127.0.0.1") : acceptor(ctx, {asio::ip::make_address(addr), 0}) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
};

// A port on which nothing listens (bound, then closed).
std::uint16_t closed_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// A listener whose accept queue is full: further connects hang until their time-out.
struct FullBacklog {
  FullBacklog() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 0);
    // sin_port was 0 at bind, so the kernel chose the port. getsockname writes it into sa, which
    // the connects below then use as their target.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because a connect to the full queue would otherwise hang this constructor.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // The descriptors stay open until the destructor; closing them here would give up the
      // connections that keep the queue full.
      fillers.push_back(c);
    }
    ::usleep(50000);
  }
  ~FullBacklog() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
};

// block_on needs a default-constructible result.
asio::awaitable<std::optional<tcp::socket>> boxed(asio::awaitable<tcp::socket> op) {
  auto socket = co_await std::move(op);
  co_return std::move(socket);
}
// boxed either yields a filled optional or throws, so the dereference is valid whenever it is
// reached.
tcp::socket dial_sync(sarn::rt::Runtime& rt, const std::string& host, std::uint16_t port, ss::protect::DialOptions o = {}) {
  return std::move(*rt.block_on(boxed(ss::protect::dial(host, port, std::move(o)))));
}

// A failing getsockopt is recorded as a test failure but does not stop the test; the caller then
// sees -1.
int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(Dial, LiteralsConnectMarkedNonBlockingNoDelay) {
  sarn::rt::Runtime rt(2);
  asio::io_context ctx;
  Listener l4(ctx);
  auto sock = dial_sync(rt, "127.0.0.1", l4.port());
  ASSERT_TRUE(sock.is_open());
  EXPECT_EQ(sock.remote_endpoint().port(), l4.port());
  EXPECT_TRUE(::fcntl(sock.native_handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(int_opt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  // Setting SO_MARK needs privileges, so the mark is compared just when running as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(static_cast<std::uint32_t>(int_opt(sock.native_handle(), SOL_SOCKET, SO_MARK)), *ss::protect::fwmark());
  }

  // The error_code overloads turn a missing IPv6 loopback into a skip instead of an exception. By
  // then the IPv4 checks above have already run.
  std::error_code ec;
  tcp::acceptor a6(ctx);
  a6.open(tcp::v6(), ec);
  if (!ec) a6.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  a6.listen();
  auto s6 = dial_sync(rt, "::1", a6.local_endpoint().port());
  EXPECT_TRUE(s6.remote_endpoint().address().is_v6());
}

TEST(Dial, MarkCanBeSwitchedOff) {
  sarn::rt::Runtime rt(1);
  asio::io_context ctx;
  Listener l(ctx);
  ss::protect::set_fwmark(std::nullopt);
  auto sock = dial_sync(rt, "127.0.0.1", l.port());
  // The default is restored right after the dial, so later tests dial marked again. The socket
  // already made keeps its own option value, which is why it can be read afterwards.
  ss::protect::set_fwmark(ss::protect::kDefaultFwmark);
  EXPECT_EQ(int_opt(sock.native_handle(), SOL_SOCKET, SO_MARK), 0);
}

// Without CAP_NET_ADMIN the mark cannot be set: the socket is used unmarked and one clear warning says
// so. Checked in a child that gives up root.
TEST(Protect, WithoutCapNetAdminWarnsOnceAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Dropping root cannot be undone, so it happens in the child, which also keeps the log sink and
  // level out of the parent. The child reports through its exit code: 10 for a failed drop, 11 for
  // an error from protect_socket, 12 for a marked socket, 13 for a wrong number or text of
  // warnings. _exit leaves without running the parent's exit handlers a second time.
  if (pid == 0) {
    int lines = 0;
    bool text_ok = false;
    sarn::log::set_max_level(sarn::log::Level::warn);
    sarn::log::set_sink([&](sarn::log::Level, std::string_view, std::string_view msg) {
      ++lines;
      text_ok = msg.find("SO_MARK needs CAP_NET_ADMIN") != std::string_view::npos;
    });
    // The group goes first: after setuid the process would no longer be allowed to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // Three sockets must give one line in total, which shows that the warning is not repeated per
    // socket.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (ss::protect::protect_socket(fd)) ::_exit(11);  // EPERM is not an error
      int mark = -1;
      socklen_t len = sizeof mark;
      ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
      if (mark != 0) ::_exit(12);
      ::close(fd);
    }
    ::_exit(lines == 1 && text_ok ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Dial, NamesGoThroughTheSystemResolver) {
  sarn::rt::Runtime rt(1);
  asio::io_context ctx;
  Listener l(ctx);
  auto sock = dial_sync(rt, "localhost", l.port());
  EXPECT_TRUE(sock.remote_endpoint().address().is_loopback());
}

TEST(Dial, RefusedPortGivesTheSystemError) {
  sarn::rt::Runtime rt(1);
  try {
    dial_sync(rt, "127.0.0.1", closed_port());
    FAIL() << "connected";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionRefused) << e.what();
  }
}

TEST(Dial, ResolverSeamTable) {
  sarn::rt::Runtime rt(1);
  std::string asked;
  // Stays empty throughout: a lookup that succeeds without addresses must become AddrNotAvailable,
  // with the lookup text in the message.
  std::vector<tcp::endpoint> answer;
  ss::protect::DialOptions o;
  o.resolver = [&](const std::string& host, std::uint16_t port) -> asio::awaitable<std::vector<tcp::endpoint>> {
    asked = ss::protect::lookup_text(host, port);
    co_return answer;
  };
  // A zone suffix is no literal: it is looked up, bracketed.
  try {
    dial_sync(rt, "fe80::1%lo", 80, o);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(asked, "[fe80::1%lo]:80");
    EXPECT_EQ(e.kind(), ErrorKind::AddrNotAvailable);
    EXPECT_STREQ(e.what(), "DNS resolution failed: [fe80::1%lo]:80");
  }
  try {
    dial_sync(rt, "exit.test", 8443, o);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "DNS resolution failed: exit.test:8443");
  }
  // A literal never reaches the resolver.
  asked.clear();
  EXPECT_THROW(dial_sync(rt, "127.0.0.1", closed_port(), o), IoError);
  EXPECT_TRUE(asked.empty());
  // A resolver error passes unchanged.
  o.resolver = [](const std::string&, std::uint16_t) -> asio::awaitable<std::vector<tcp::endpoint>> {
    // The unreachable co_return below makes this lambda a coroutine, so the exception is thrown
    // when the lookup is awaited and not when the resolver is called.
    throw IoError(ErrorKind::NotFound, "no such host");
    co_return std::vector<tcp::endpoint>{};
  };
  try {
    dial_sync(rt, "exit.test", 1, o);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_STREQ(e.what(), "no such host");
  }
}

// Four addresses fail one after the other; only the last error survives.
TEST(Dial, LastErrorWinsAndAttemptsAreSequential) {
  sarn::rt::Runtime rt(1);
  FullBacklog full;
  const auto refused = tcp::endpoint(asio::ip::address_v4::loopback(), closed_port());
  const auto hangs = tcp::endpoint(asio::ip::address_v4::loopback(), full.port);
  ss::protect::DialOptions o;
  o.connect_timeout = std::chrono::milliseconds(150);
  struct Case {
    std::vector<tcp::endpoint> answer;
    ErrorKind last;
  };
  // The first row ends in a hang and must report the time-out, the second ends in a refusal and
  // must report that, whatever the three attempts before it gave.
  const Case cases[] = {{{refused, refused, refused, hangs}, ErrorKind::TimedOut},
                        {{hangs, hangs, hangs, refused}, ErrorKind::ConnectionRefused}};
  for (const auto& c : cases) {
    o.resolver = [&](const std::string&, std::uint16_t) -> asio::awaitable<std::vector<tcp::endpoint>> { co_return c.answer; };
    const auto start = std::chrono::steady_clock::now();
    try {
      dial_sync(rt, "exit.test", 1, o);
      FAIL() << "connected";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), c.last) << e.what();
    }
    const auto hung = std::count(c.answer.begin(), c.answer.end(), hangs);
    // Refusals come back almost at once, so the hangs set the lower bound: 150 ms for the first
    // row and 3 x 150 = 450 ms for the second. Parallel attempts would finish the second row in
    // about 150 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, o.connect_timeout * hung);  // one after the other
  }
}

}  // namespace
