// The UDP relay on loopback against a scripted SOCKS5 server: the app sends straight to the relay's
// transparent socket (so the original destination is the relay's own address), the server's
// association socket sees exactly what the relay sends and answers with odd datagrams.
#include <ProxyExtension/udp_relay.hpp>

#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/testing/scoped_thread.hpp>
#include <support/test_peers.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One datagram within `limit`, with its sender; none otherwise.
std::optional<std::pair<Bytes, sockaddr_in>> receive(int fd, std::chrono::milliseconds limit = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{buf, from};
}

// A SOCKS5 front answering one UDP ASSOCIATE with `boundHost`:`boundPort` (0: its UDP socket's).
class ScriptedSocks {
 public:
  ScriptedSocks(Bytes boundAddress, std::optional<std::uint16_t> boundPort) {
    tcp_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto a = loopback(0);
    ::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp_.get(), 4);
    ::bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::uint16_t bp = boundPort.value_or(portOf(udp_.get()));
    thread_.emplace([this, boundAddress, bp] {
      control_.reset(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!control_) return;
      std::uint8_t buf[64];
      if (::recv(control_.get(), buf, 3, MSG_WAITALL) != 3) return;
      ::send(control_.get(), "\x05\x00", 2, MSG_NOSIGNAL);
      if (::recv(control_.get(), buf, 10, MSG_WAITALL) != 10) return;
      request_.assign(buf, buf + 10);
      Bytes reply{5, 0, 0, 1};
      reply.insert(reply.end(), boundAddress.begin(), boundAddress.end());
      reply.push_back(static_cast<std::uint8_t>(bp >> 8));
      reply.push_back(static_cast<std::uint8_t>(bp));
      ::send(control_.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      answered_ = true;
    }, [this] { ::shutdown(tcp_.get(), SHUT_RDWR); });
  }
  std::uint16_t port() const { return portOf(tcp_.get()); }
  int udp() const { return udp_.get(); }
  bool answered() const { return answered_.load(); }
  Bytes request() {
    thread_->join();
    return request_;
  }
  void closeControl() {
    thread_->join();
    control_.reset();
  }

 private:
  UniqueFd tcp_, udp_, control_;
  Bytes request_;
  std::atomic<bool> answered_{false};
  std::optional<sarn::testing::ScopedThread> thread_;
};

class UdpRelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<UdpRelay> relay(std::uint16_t socksPort, std::chrono::milliseconds idle = 120s,
                                  std::function<void(UdpRelayOptions&)> adjust = {}) {
    UdpRelayOptions o;
    o.idle = idle;
    if (adjust) adjust(o);
    std::error_code ec;
    auto r = UdpRelay::open(rt_.executor(), "127.0.0.1", 0, o,
                            [socksPort](const std::string&, std::uint16_t, const std::string&, std::uint16_t) {
                              return std::optional<UdpTaken>(UdpTaken{Via::socks(socksPort), ""});
                            },
                            ec);
    EXPECT_TRUE(r) << ec.message();
    if (r) r->start();
    return r;
  }
  UniqueFd app() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto a = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void sendTo(int fd, std::uint16_t port, std::string_view data) {
    auto to = loopback(port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  rt::Runtime rt_{1};
};

TEST_F(UdpRelayTest, DatagramsGoWrappedAndRepliesComeFromTheHeadersAddress) {
  // Bound address 0.0.0.0: the relay sends to 127.0.0.1.
  ScriptedSocks socks({0, 0, 0, 0}, std::nullopt);
  auto r = relay(socks.port());
  ASSERT_TRUE(r);
  auto a = app();
  sendTo(a.get(), r->port(), "ping");
  EXPECT_EQ(socks.request(), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto got = receive(socks.udp());
  ASSERT_TRUE(got);
  const Bytes want{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(r->port() >> 8),
                   static_cast<std::uint8_t>(r->port()), 'p', 'i', 'n', 'g'};
  EXPECT_EQ(got->first, want);
  const sockaddr_in relaySide = got->second;
  auto toRelay = [&](const Bytes& d) {
    ::sendto(socks.udp(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relaySide), sizeof relaySide);
  };
  // Dropped: a fragment, a bad reserved field, an unknown address type, a short one.
  toRelay({0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'f'});
  toRelay({1, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'r'});
  toRelay({0, 0, 0, 9, 127, 0, 0, 1, 0, 53, 't'});
  toRelay({0, 0, 0, 1});
  toRelay({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'o', 'k'});
  toRelay({0, 0, 0, 1, 127, 0, 0, 1, 0, 53});  // ends after the port: an empty datagram
  auto reply = receive(a.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, (Bytes{'o', 'k'}));
  EXPECT_EQ(ntohs(reply->second.sin_port), 53);
  EXPECT_EQ(ntohl(reply->second.sin_addr.s_addr), INADDR_LOOPBACK);
  reply = receive(a.get());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->first.empty());
  EXPECT_EQ(ntohs(reply->second.sin_port), 53);
  // An empty datagram from the app is a datagram too.
  sendTo(a.get(), r->port(), "");
  got = receive(socks.udp());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.size(), 10u);

  // The server ends the association: the flow closes.
  EXPECT_EQ(r->flows(), 1u);
  socks.closeControl();
  EXPECT_TRUE(sarn::testing::eventually([&] { return r->flows() == 0; }));
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A peer answering from thousands of ports: each source needs a socket that sends from it, and
// they stay within the flow's bound and the bound in all, the least recently used going first.
TEST_F(UdpRelayTest, ReplySocketsStayBoundedLeastRecentlyUsedFirst) {
  struct Case {
    const char* name;
    std::size_t perFlow, inAll, bound;
  };
  for (const Case c : {Case{"per flow", 64, 1024, 64}, Case{"in all", 1000, 48, 48}}) {
    SCOPED_TRACE(c.name);
    ScriptedSocks socks({127, 0, 0, 1}, std::nullopt);
    auto r = relay(socks.port(), 120s, [&](UdpRelayOptions& o) {
      o.maxReplySockets = c.perFlow;
      o.maxReplySocketsInAll = c.inAll;
    });
    ASSERT_TRUE(r);
    auto a = app();
    sendTo(a.get(), r->port(), "ping");
    const auto got = receive(socks.udp());
    ASSERT_TRUE(got);
    const sockaddr_in relaySide = got->second;
    const auto before = openDescriptors();
    // One reply from `port` by way of the association; gives the port the app saw it from.
    auto replyFrom = [&](std::uint16_t port) -> std::optional<std::uint16_t> {
      const Bytes d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 'r'};
      ::sendto(socks.udp(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relaySide), sizeof relaySide);
      const auto reply = receive(a.get());
      if (!reply) return std::nullopt;
      return ntohs(reply->second.sin_port);
    };
    std::size_t most = 0;
    for (std::uint16_t port = 20000; port < 25000; ++port) {
      ASSERT_EQ(replyFrom(port), port);
      // A source used again and again stays among the recently used and answers throughout.
      if (port % 16 == 0) {
        ASSERT_EQ(replyFrom(20000), 20000);
      }
      if (port % 250 == 0) most = std::max(most, openDescriptors() - before);
    }
    most = std::max(most, openDescriptors() - before);
    EXPECT_LE(most, c.bound) << "reply sockets past the bound";
    EXPECT_GE(most, c.bound - 2) << "the bound is not used";
  }
}

TEST_F(UdpRelayTest, APortOfZeroIsARefusal) {
  log::set_max_level(log::Level::info);
  sarn::testing::LogCapture logs(log::Level::info, "proxy");
  ScriptedSocks socks({127, 0, 0, 1}, std::uint16_t{0});
  auto r = relay(socks.port());
  ASSERT_TRUE(r);
  auto a = app();
  sendTo(a.get(), r->port(), "x");
  ASSERT_TRUE(logs.wait_for(1)) << logs.dump();
  EXPECT_TRUE(logs.has("proxy | udp associate refused")) << logs.dump();
  EXPECT_TRUE(sarn::testing::eventually([&] { return r->flows() == 0; }));
  EXPECT_FALSE(receive(socks.udp(), 100ms)) << "nothing is sent without an association";
}

TEST_F(UdpRelayTest, AnIdleFlowCloses) {
  ScriptedSocks socks({127, 0, 0, 1}, std::nullopt);
  auto r = relay(socks.port(), 200ms);
  ASSERT_TRUE(r);
  auto a = app();
  sendTo(a.get(), r->port(), "x");
  ASSERT_TRUE(receive(socks.udp()));
  EXPECT_EQ(r->flows(), 1u);
  EXPECT_TRUE(sarn::testing::eventually([&] { return r->flows() == 0; }, 5s));
}

}  // namespace
}  // namespace sarn::proxy
