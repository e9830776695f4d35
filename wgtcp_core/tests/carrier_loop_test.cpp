// The carrier loop against servers on loopback: a scripted plaintext peer stands in for WireGuard,
// so what crosses the carrier can be checked byte by byte, and a bridge server turns the carrier's
// records into packets of a TUN device in a private namespace whose kernel is the destination.
#include "netns_harness.hpp"
#include "wgtcp/byte_stream.hpp"
#include "wgtcp/carrier_loop.hpp"

#include <gtest/gtest.h>

#include <runtime/log.hpp>
#include <runtime/testing/closed_port.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/testing/scoped_thread.hpp>
#include <runtime/runtime.hpp>

#include <platform/net_marks.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>

using namespace wgtcp;
using namespace wgtcp::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// ---- a plaintext stand-in for the WireGuard peer ----
// Messages: type 1 = initiation (148 bytes, bytes 4..7 count the initiations), type 4 = data
// (16-byte header, then the IP packet). Anything else fails to decapsulate.
struct PeerScript {
  std::mutex mu;
  std::vector<Chunk> decapsulated;  // every message handed to decapsulate
  std::uint32_t initiations = 0;
  bool expire = false;               // update_timers fails with "connection expired"
  std::size_t timer_message = 0;     // update_timers returns a message of this size
};

class PlainPeer final : public CarrierPeer {
 public:
  explicit PlainPeer(std::shared_ptr<PeerScript> s) : s_(std::move(s)) {}
  Result<std::vector<std::uint8_t>> initiate_handshake() override {
    std::lock_guard l(s_->mu);
    std::vector<std::uint8_t> m(148, 0);
    m[0] = 1;
    const std::uint32_t n = ++s_->initiations;
    std::memcpy(&m[4], &n, 4);
    return m;
  }
  Result<WgOutput> decapsulate(std::span<const std::uint8_t> m) override {
    std::lock_guard l(s_->mu);
    s_->decapsulated.emplace_back(m.begin(), m.end());
    if (m.size() > 16 && m[0] == 4) return WgOutput{WgOutput::Kind::Tunnel, Chunk(m.begin() + 16, m.end())};
    if (!m.empty() && m[0] == 2) return WgOutput::done();
    return Error("decapsulate: InvalidPacket");
  }
  Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>&) override { return {}; }
  Result<WgOutput> update_timers() override {
    std::lock_guard l(s_->mu);
    if (s_->expire) return Error("connection expired");
    if (s_->timer_message) return WgOutput{WgOutput::Kind::Network, Chunk(s_->timer_message, 4)};
    return WgOutput::done();
  }
  Result<WgOutput> encapsulate(std::span<const std::uint8_t> p) override {
    Chunk m(16, 0);
    m[0] = 4;
    m.insert(m.end(), p.begin(), p.end());
    return WgOutput{WgOutput::Kind::Network, std::move(m)};
  }

 private:
  std::shared_ptr<PeerScript> s_;
};

Chunk data_message(std::span<const std::uint8_t> packet) {
  Chunk m(16, 0);
  m[0] = 4;
  m.insert(m.end(), packet.begin(), packet.end());
  return m;
}

// ---- captured log: the carrier's lines ----
struct LogCapture : sarn::testing::LogCapture {
  LogCapture() : sarn::testing::LogCapture(sarn::log::Level::warn, carrier::kLogTarget) {}
};

using sarn::testing::eventually;

// The stack's clock as seen through a skew the test can move forward (a long outage in no time).
class SkewClock final : public sarn::rt::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now() + skew(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(deadline - skew());
    co_await t.async_wait(asio::use_awaitable);
  }
  void jump(std::chrono::nanoseconds d) { skew_ns_ += d.count(); }

 private:
  std::chrono::nanoseconds skew() const { return std::chrono::nanoseconds(skew_ns_.load()); }
  std::atomic<std::int64_t> skew_ns_{0};
};

// ---- the loop under test on a run time of its own ----
struct Loop {
  sarn::rt::Runtime rt{2, 1};
  asio::strand<asio::any_io_executor> strand{asio::make_strand(rt.executor())};
  asio::cancellation_signal stop_signal;
  std::promise<void> ended;
  std::optional<sarn::rt::Sender<OpenRequest>> requests;
  std::shared_ptr<PeerScript> script = std::make_shared<PeerScript>();

  // Builds the Carrier (IPv4 stack on 10.66.0.2) and starts run().
  void start(const std::string& endpoint, carrier::LoopOptions o, std::unique_ptr<CarrierPeer> peer = nullptr) {
    auto st = NetStack::create(asio::ip::make_address(NetnsTun::kStack4), 24,
                               asio::ip::make_address(NetnsTun::kKernel4), 1380, o.clock->now());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<NetStack>>(st)) << std::get<std::string>(st);
    auto [tx, rx] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
    requests.emplace(std::move(tx));
    if (!peer) peer = std::make_unique<PlainPeer>(script);
    Carrier c(endpoint, std::move(peer), std::move(std::get<0>(st)), std::move(rx));
    set_carrier_up(false);
    asio::co_spawn(strand, carrier::run(std::move(c), std::move(o)),
                   asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr) { ended.set_value(); }));
  }
  ~Loop() {
    asio::post(strand, [this] { stop_signal.emit(asio::cancellation_type::terminal); });
    auto f = ended.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready) << "the loop did not stop when cancelled";
    // The run time shuts down in its destructor, after the strand (a strand must not outlive it).
  }

  // Sends an open request from a plain thread; the answer is awaited with wait_for.
  sarn::rt::OneShotReceiver<Result<StreamEnds>> open(const IpEndpoint& dest) {
    auto [tx, rx] = sarn::rt::oneshot<Result<StreamEnds>>();
    OpenRequest req{dest, std::move(tx)};
    auto sender = *requests;
    auto sent = asio::co_spawn(rt.executor(), [sender, r = std::move(req)]() mutable -> asio::awaitable<bool> {
      auto op = sender.send(std::move(r));
      co_return co_await std::move(op);
    }, asio::use_future);
    EXPECT_TRUE(sent.get());
    return std::move(rx);
  }
};

// ---- a server on loopback that takes carrier connections one after the other ----
class CarrierServer {
 public:
  using Handler = std::function<void(int fd, int index)>;
  explicit CarrierServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0;; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard l(mu_);
          conns_.push_back(c);
        }
        workers_.emplace_back([this, c, i] { handler_(c, i); });
      }
    });
  }
  ~CarrierServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    std::lock_guard l(mu_);
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Reads records from a carrier connection until it ends; returns the messages.
std::vector<Chunk> read_records(int fd, std::size_t want, std::chrono::milliseconds limit = 3000ms) {
  RecordParser parser;
  std::vector<Chunk> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[4096];
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    parser.push({buf, static_cast<std::size_t>(n)});
    while (auto m = parser.next_message()) out.push_back(std::move(*m));
  }
  return out;
}

carrier::LoopOptions fast_options(std::shared_ptr<sarn::rt::Clock> clock = sarn::rt::steady_clock()) {
  carrier::LoopOptions o;
  o.clock = std::move(clock);
  o.first_backoff = 20ms;
  o.max_backoff = 200ms;
  o.timer_tick = 20ms;
  return o;
}

}  // namespace

TEST(CarrierLoop, UnreachableServerBacksOffDoublingToThirtySeconds) {
  LogCapture log;
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  Loop loop;
  carrier::LoopOptions o;
  o.clock = clock;
  const std::string endpoint = "127.0.0.1:" + std::to_string(sarn::testing::closed_loopback_port());
  loop.start(endpoint, o);
  const std::chrono::milliseconds delays[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(log.wait_for(i + 1)) << "attempt " << i;
    EXPECT_EQ(log.at(i), "carrier connect failed: connect to " + endpoint + ": Connection refused");
    EXPECT_FALSE(carrier_is_up());
    // The loop now sleeps: just short of the delay nothing happens, at the delay it dials again.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(delays[i] - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.size(), i + 1) << "dialled again before " << delays[i].count() << " ms";
    clock->advance(1ms);
  }
}

TEST(CarrierLoop, ConnectLimitGivesConnectTimedOut) {
  // A listener whose accept queue is full drops further SYNs, so the connect hangs.
  LogCapture log;
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  {
    Loop loop;
    carrier::LoopOptions o;
    o.clock = clock;
    loop.start("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), o);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));  // the 10 s limit
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.size(), 0u);
    clock->advance(10s);
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.at(0), "carrier connect failed: connect timed out");
  }
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(CarrierLoop, BadEndpointTextsFailToConnect) {
  LogCapture log;
  Loop loop;
  loop.start("no-port-here", fast_options());
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.at(0), "carrier connect failed: connect to no-port-here: invalid socket address");
}

TEST(CarrierLoop, EachConnectionStartsWithAnInitiationAndAClosedCarrierReconnects) {
  LogCapture log;
  std::mutex mu;
  std::vector<std::vector<Chunk>> seen;  // records per connection
  std::atomic<bool> release_second{false};
  CarrierServer server([&](int fd, int index) {
    // Connection 0: take the first record, then close. Connection 1: stay.
    auto recs = read_records(fd, 1);
    {
      std::lock_guard l(mu);
      seen.push_back(recs);
    }
    if (index == 0) {
      ::shutdown(fd, SHUT_RDWR);
    } else {
      while (!release_second) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::uint8_t> raw_first;
  Loop loop;
  auto o = fast_options();
  o.first_backoff = 300ms;
  loop.start(server.endpoint(), o);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.at(0), "carrier lost: carrier closed by peer");
  const auto lost_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(carrier_is_up());
  ASSERT_TRUE(eventually([&] { return carrier_is_up(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 250ms) << "reconnects after the back-off";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return seen.size() == 2;
  }));
  std::lock_guard l(mu);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(seen[i].size(), 1u);
    ASSERT_EQ(seen[i][0].size(), 148u);
    EXPECT_EQ(seen[i][0][0], 1);
  }
  EXPECT_NE(seen[0][0], seen[1][0]) << "a fresh initiation on the new connection";
  release_second = true;
}

TEST(CarrierLoop, FirstRecordOnTheWireHasTheInitiationHeader) {
  std::promise<Chunk> first;
  CarrierServer server([&](int fd, int index) {
    if (index != 0) return;
    Chunk head(8);
    read_full(fd, head.data(), head.size());
    first.set_value(head);
  });
  Loop loop;
  loop.start(server.endpoint(), fast_options());
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (Chunk{0x00, 0x00, 0x00, 0x9C, 0x00, 0x00, 0xB6, 0x25}));
}

// The descriptor of this process's TCP socket bound to local port `port` (-1: none).
int own_socket_on_port(std::uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == port) return fd;
  }
  return -1;
}

TEST(CarrierLoop, CarrierSocketCarriesTheOwnMark) {
  // The server learns the carrier's local port; the socket with that port in this process is the
  // carrier's, and the kernel says which mark it carries.
  std::promise<std::uint16_t> client_port;
  std::promise<void> checked;
  auto checked_f = checked.get_future();
  CarrierServer server([&](int fd, int index) {
    if (index != 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    client_port.set_value(ntohs(peer.sin_port));
    checked_f.wait_for(5s);  // keeps the connection up while the test looks at it
  });
  Loop loop;
  loop.start(server.endpoint(), fast_options());
  auto f = client_port.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the carrier never connected";
  const int fd = own_socket_on_port(f.get());
  unsigned mark = 0;
  socklen_t len = sizeof mark;
  const bool found = fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) == 0;
  checked.set_value();
  ASSERT_TRUE(found) << "no socket of this process on the carrier's port";
  EXPECT_EQ(mark, sarn::platform::net::kOwnMark);
}

TEST(CarrierLoop, SilentServerKeepsTheCarrierUpUntilTheTimersFail) {
  LogCapture log;
  std::atomic<bool> done{false};
  CarrierServer server([&](int fd, int) {
    read_records(fd, 1);
    while (!done) std::this_thread::sleep_for(1ms);
  });
  Loop loop;
  loop.start(server.endpoint(), fast_options());
  ASSERT_TRUE(eventually([&] { return carrier_is_up(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(carrier_is_up());
  EXPECT_EQ(log.size(), 0u);
  {
    std::lock_guard l(loop.script->mu);
    loop.script->expire = true;
  }
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.at(0), "carrier lost: wireguard timers: connection expired");
  {
    std::lock_guard l(loop.script->mu);
    loop.script->expire = false;
  }
  done = true;
}

TEST(CarrierLoop, PartialRecordIsNotJoinedToTheNextConnection) {
  LogCapture log;
  Chunk whole;
  {
    Chunk m(40, 0x77);
    m[0] = 2;
    record::encode(m, whole);
  }
  Chunk good;
  {
    Chunk m(36, 0x55);
    m[0] = 2;
    record::encode(m, good);
  }
  std::atomic<bool> done{false};
  CarrierServer server([&](int fd, int index) {
    read_records(fd, 1);
    if (index == 0) {
      write_full(fd, whole.data(), 20);  // header and part of the body, then the carrier drops
      std::this_thread::sleep_for(50ms);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // The rest of the old record, then a record of its own.
    write_full(fd, whole.data() + 20, whole.size() - 20);
    write_full(fd, good.data(), good.size());
    while (!done) std::this_thread::sleep_for(1ms);
  });
  Loop loop;
  loop.start(server.endpoint(), fast_options());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(loop.script->mu);
    return !loop.script->decapsulated.empty();
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(loop.script->mu);
  ASSERT_EQ(loop.script->decapsulated.size(), 1u);
  EXPECT_EQ(loop.script->decapsulated[0], Chunk(good.begin() + 8, good.end()));
  done = true;
}

TEST(CarrierLoop, GarbageAndFloodFromTheServerAreSurvived) {
  LogCapture log;
  std::atomic<bool> done{false};
  constexpr int kRecords = 20000;
  CarrierServer server([&](int fd, int index) {
    if (index != 0) return;
    read_records(fd, 1);
    std::mt19937 rng(7);
    Chunk junk(100000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    write_full(fd, junk.data(), junk.size());
    // A flood of valid records (messages the peer refuses) and one it takes, back to back.
    Chunk burst;
    for (int i = 0; i < kRecords; ++i) {
      Chunk m(1400, static_cast<std::uint8_t>(i));
      m[0] = 9;
      record::encode(m, burst);
      if (burst.size() > (1 << 20)) {
        if (!write_full(fd, burst.data(), burst.size())) return;
        burst.clear();
      }
    }
    Chunk m(32, 0);
    m[0] = 2;
    record::encode(m, burst);
    write_full(fd, burst.data(), burst.size());
    while (!done) std::this_thread::sleep_for(1ms);
  });
  Loop loop;
  loop.start(server.endpoint(), fast_options());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(loop.script->mu);
    return !loop.script->decapsulated.empty() && loop.script->decapsulated.back().size() == 32;
  }, 30000ms));
  EXPECT_TRUE(carrier_is_up());
  EXPECT_EQ(log.size(), 0u) << log.at(0);
  std::lock_guard l(loop.script->mu);
  EXPECT_GE(loop.script->decapsulated.size(), std::size_t{kRecords});
  done = true;
}

TEST(CarrierLoop, ServerThatStopsReadingEndsTheCarrierAfterTheWriteLimit) {
  LogCapture log;
  std::atomic<bool> done{false};
  CarrierServer server([&](int fd, int index) {
    if (index == 0) {
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      while (!done) std::this_thread::sleep_for(1ms);  // never reads
    }
  });
  Loop loop;
  auto o = fast_options();
  o.write_limit = 300ms;
  o.first_backoff = 10s;
  {
    std::lock_guard l(loop.script->mu);
    loop.script->timer_message = 60000;  // plenty to write on every timer tick
  }
  loop.start(server.endpoint(), o);
  ASSERT_TRUE(log.wait_for(1, 10000ms));
  EXPECT_EQ(log.at(0), "carrier lost: carrier write: timed out");
  done = true;
}

TEST(CarrierLoop, OpenRequestsWaitForTheCarrierAndOtherFamilyIsRefusedAtOnce) {
  LogCapture log;
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  // No server yet: the first attempt fails and the loop backs off on the manual clock.
  const std::uint16_t port = sarn::testing::closed_loopback_port();
  Loop loop;
  carrier::LoopOptions o;
  o.clock = clock;
  loop.start("127.0.0.1:" + std::to_string(port), o);
  ASSERT_TRUE(log.wait_for(1));
  auto answer = loop.open({asio::ip::make_address(NetnsTun::kKernel4), 80});
  auto v6 = loop.open({asio::ip::make_address("fd00::1"), 80});
  EXPECT_FALSE(answer.wait_for(100ms).has_value()) << "no answer while the carrier is down";
  // Now a server appears on that port and the back-off ends.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(500ms);
  auto got = answer.wait_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok());
  auto refused = v6.wait_for(5s);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().full(), "tunnel connect: unaddressable");
  EXPECT_TRUE(carrier_is_up());
  ::close(lfd);
}

// ---- end to end: front, carrier loop, stack, bridge server, TUN, kernel ----
namespace {

// Carrier server that hands type-4 messages to the TUN device and wraps TUN packets back.
// What the server does with a carrier message (answers for the carrier, packets for the TUN
// device) and with a packet from the TUN device (messages for the carrier).
struct ServerCodec {
  std::function<void(const Chunk& message, std::vector<Chunk>& net, std::vector<Chunk>& tun)> on_message;
  std::function<void(const Chunk& packet, std::vector<Chunk>& net)> on_packet;
};

ServerCodec plain_codec() {
  return {[](const Chunk& m, std::vector<Chunk>&, std::vector<Chunk>& tun) {
            if (m.size() > 16 && m[0] == 4) tun.emplace_back(m.begin() + 16, m.end());
          },
          [](const Chunk& p, std::vector<Chunk>& net) { net.push_back(data_message(p)); }};
}

class Bridge {
 public:
  explicit Bridge(NetnsTun& tun, ServerCodec codec = plain_codec())
      : codec_(std::move(codec)), server_([this, &tun](int fd, int) { run(fd, tun); }) {}
  ~Bridge() { stop_ = true; }
  std::string endpoint() const { return server_.endpoint(); }
  // Ends the current carrier connection (the loop will dial again).
  void drop() { drop_ = true; }
  std::atomic<int> connections{0};

 private:
  bool send(int fd, std::mutex& wmu, const std::vector<Chunk>& net) {
    Chunk out;
    for (const auto& m : net) record::encode(m, out);
    std::lock_guard l(wmu);
    return out.empty() || write_full(fd, out.data(), out.size());
  }
  // Each direction has a thread of its own, as a real server reads and writes independently.
  void run(int fd, NetnsTun& tun) {
    ++connections;
    std::atomic<bool> gone{false};
    std::mutex wmu;
    std::thread up([&] {
      std::uint8_t buf[65536];
      while (!stop_ && !gone) {
        struct pollfd p{tun.tun_fd(), POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        std::vector<Chunk> net;
        for (;;) {
          const ssize_t n = ::read(tun.tun_fd(), buf, sizeof buf);
          if (n <= 0) break;
          codec_.on_packet(Chunk(buf, buf + n), net);
        }
        if (!send(fd, wmu, net)) break;
      }
    });
    RecordParser parser;
    std::uint8_t buf[65536];
    while (!stop_) {
      if (drop_.exchange(false)) break;
      struct pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      parser.push({buf, static_cast<std::size_t>(n)});
      std::vector<Chunk> net, tunp;
      while (auto m = parser.next_message()) codec_.on_message(*m, net, tunp);
      for (const auto& pkt : tunp) (void)::write(tun.tun_fd(), pkt.data(), pkt.size());
      if (!send(fd, wmu, net)) break;
    }
    gone = true;
    ::shutdown(fd, SHUT_RDWR);
    up.join();
  }
  ServerCodec codec_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  CarrierServer server_;
};

struct TransferResult {
  bool ok = false;
  std::size_t got = 0;
  std::string error;
};

// The SOCKS5 front's side of one stream: id, `bytes` of Pattern(k), half-close; then read and
// check Pattern(k + 1000) up to the end.
asio::awaitable<TransferResult> front_transfer(sarn::rt::Sender<OpenRequest> requests, IpEndpoint dest,
                                               std::uint64_t k, std::size_t bytes) {
  TransferResult res;
  auto [tx, rx] = sarn::rt::oneshot<Result<StreamEnds>>();
  OpenRequest req{dest, std::move(tx)};
  auto send = requests.send(std::move(req));
  if (!co_await std::move(send)) co_return res;
  auto answer = co_await rx.recv();
  if (!answer || !answer->ok()) {
    res.error = answer ? answer->error().full() : "dropped";
    co_return res;
  }
  auto stream = std::make_shared<ChannelStream>(std::move(answer->value()));
  auto writer = [](std::shared_ptr<ChannelStream> s, std::uint64_t id, std::size_t n) -> asio::awaitable<void> {
    auto head = s->write_all({reinterpret_cast<const std::uint8_t*>(&id), 8});
    co_await std::move(head);
    Pattern pat(id);
    std::vector<std::uint8_t> buf(16384);
    for (std::size_t sent = 0; sent < n;) {
      const std::size_t m = std::min(buf.size(), n - sent);
      for (std::size_t i = 0; i < m; ++i) buf[i] = pat.next();
      auto w = s->write_all({buf.data(), m});
      co_await std::move(w);
      sent += m;
    }
    auto shut = s->shutdown_write();
    co_await std::move(shut);
  };
  auto reader = [](std::shared_ptr<ChannelStream> s, std::uint64_t id) -> asio::awaitable<TransferResult> {
    TransferResult r;
    Pattern pat(id + 1000);
    std::vector<std::uint8_t> buf(20000);
    bool ok = true;
    for (;;) {
      auto op = s->read_some(buf);
      const std::size_t n = co_await std::move(op);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) ok = ok && buf[i] == pat.next();
      r.got += n;
    }
    r.ok = ok;
    co_return r;
  };
  auto both = writer(stream, k, bytes) && reader(stream, k);
  res = co_await std::move(both);
  res.ok = res.ok && res.got == bytes;
  co_return res;
}

// `streams` transfers at once through the loop to the kernel's echo server, each checked both ways.
void transfer_all(Loop& loop, NetnsTun& tun, EchoPatternServer& kernel, int streams, std::size_t bytes) {
  std::vector<std::future<TransferResult>> results;
  for (int k = 0; k < streams; ++k) {
    results.push_back(asio::co_spawn(loop.rt.executor(),
                                     front_transfer(*loop.requests, {tun.kernel_address(), kernel.port()},
                                                    static_cast<std::uint64_t>(k), bytes),
                                     asio::use_future));
  }
  for (int k = 0; k < streams; ++k) {
    ASSERT_EQ(results[k].wait_for(60s), std::future_status::ready) << k;
    auto r = results[k].get();
    EXPECT_TRUE(r.ok) << k << " got " << r.got << " " << r.error;
    EXPECT_TRUE(eventually([&] { return kernel.result(static_cast<std::size_t>(k)) == 1; })) << k;
  }
}

}  // namespace

TEST(CarrierLoopEndToEnd, StreamsMoveDataBothWaysThroughTheCarrier) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  constexpr int kStreams = 12;
  constexpr std::size_t kBytes = 512 * 1024;
  EchoPatternServer kernel(*tun, kStreams, kBytes);
  Bridge bridge(*tun);
  Loop loop;
  loop.start(bridge.endpoint(), carrier::LoopOptions{});
  transfer_all(loop, *tun, kernel, kStreams, kBytes);
}

TEST(CarrierLoopEndToEnd, QuietStreamSurvivesAShortOutageButNotAThirtySecondOne) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  LogCapture log;
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  std::vector<int> accepted;
  sarn::testing::ScopedThread acceptor([&] {
    for (int i = 0; i < 2; ++i) accepted.push_back(::accept(lfd, nullptr, nullptr));
  }, [&] { ::shutdown(lfd, SHUT_RDWR); });
  Bridge bridge(*tun);
  auto clock = std::make_shared<SkewClock>();
  Loop loop;
  carrier::LoopOptions o;
  o.clock = clock;
  o.first_backoff = 50ms;
  loop.start(bridge.endpoint(), o);
  auto a1 = loop.open({tun->kernel_address(), port});
  auto a2 = loop.open({tun->kernel_address(), port});
  auto r1 = a1.wait_for(5s);
  auto r2 = a2.wait_for(5s);
  ASSERT_TRUE(r1 && r1->ok() && r2 && r2->ok());
  StreamEnds s1 = std::move(r1->value()), s2 = std::move(r2->value());
  acceptor.join();
  ASSERT_EQ(accepted.size(), 2u);

  // Short outage: 20 s of stack time pass while the carrier is down.
  bridge.drop();
  ASSERT_TRUE(log.wait_for(1));
  clock->jump(20s);
  ASSERT_TRUE(eventually([&] { return bridge.connections == 2 && carrier_is_up(); }));
  ::send(accepted[0], "one", 3, 0);
  std::string got;
  ASSERT_TRUE(eventually([&] {
    Chunk c;
    while (s1.from_tunnel.try_recv(c) == sarn::rt::StreamReceiver<Chunk>::Status::Value) got.append(c.begin(), c.end());
    return got == "one";
  }));

  // Long outage: 31 s without a word from the destination of s2 (s1 just heard "one" 0 s ago,
  // but it too stays quiet for the 31 s).
  bridge.drop();
  ASSERT_TRUE(log.wait_for(2));
  clock->jump(31s);
  ASSERT_TRUE(eventually([&] { return bridge.connections == 3 && carrier_is_up(); }));
  Chunk c;
  ASSERT_TRUE(eventually([&] {
    return s2.from_tunnel.try_recv(c) == sarn::rt::StreamReceiver<Chunk>::Status::Closed;
  })) << "closed at the first pass after the reconnection";
  ASSERT_TRUE(eventually([&] {
    return s1.from_tunnel.try_recv(c) == sarn::rt::StreamReceiver<Chunk>::Status::Closed;
  }));
  for (int fd : accepted) ::close(fd);
  ::close(lfd);
}

// The real WireGuard peer through the carrier: the server side is a WireGuard responder of the
// engine, so handshake, transport encryption and the records all have to agree.
TEST(CarrierLoopEndToEnd, RealWireGuardPeerCarriesStreamsToTheKernel) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  const auto client = generate_keypair();
  const auto server = generate_keypair();
  const Key client_priv = wg::parse_key(client.private_key).value();
  const Key client_pub = wg::parse_key(client.public_key).value();
  const Key server_priv = wg::parse_key(server.private_key).value();
  const Key server_pub = wg::parse_key(server.public_key).value();

  struct Responder {
    std::mutex mu;
    wg::Tunnel tunnel;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(wg::MAX_OUTPUT);
    Responder(const Key& priv, const Key& peer) : tunnel(priv, peer, std::nullopt, std::nullopt, 1, nullptr) {}
  };
  auto responder = std::make_shared<Responder>(server_priv, client_pub);
  ServerCodec codec{
      [responder](const Chunk& m, std::vector<Chunk>& net, std::vector<Chunk>& tunp) {
        std::lock_guard l(responder->mu);
        auto r = responder->tunnel.decapsulate(m, responder->out);
        for (;;) {
          using K = wg::TunnResult::Kind;
          if (r.kind == K::WriteToNetwork) {
            net.emplace_back(r.data.begin(), r.data.end());
          } else if (r.kind == K::WriteToTunnelV4 || r.kind == K::WriteToTunnelV6) {
            tunp.emplace_back(r.data.begin(), r.data.end());
            break;
          } else {
            break;
          }
          r = responder->tunnel.decapsulate({}, responder->out);  // release queued packets
        }
      },
      [responder](const Chunk& p, std::vector<Chunk>& net) {
        std::lock_guard l(responder->mu);
        auto r = responder->tunnel.encapsulate(p, responder->out);
        if (r.kind == wg::TunnResult::Kind::WriteToNetwork) net.emplace_back(r.data.begin(), r.data.end());
      }};
  constexpr int kStreams = 4;
  constexpr std::size_t kBytes = 256 * 1024;
  EchoPatternServer kernel(*tun, kStreams, kBytes);
  Bridge bridge(*tun, codec);
  Loop loop;
  loop.start(bridge.endpoint(), carrier::LoopOptions{},
             std::make_unique<PeerAdapter<WgPeer>>(client_priv, server_pub, std::nullopt, std::uint16_t{0}));
  transfer_all(loop, *tun, kernel, kStreams, kBytes);
  std::lock_guard l(responder->mu);
  EXPECT_GE(responder->tunnel.stats().handshakes_completed, 1u);
}

// A client that sends its next request only after the answer to the last one: nothing reaches the
// carrier loop from the tunnel in between, so without the stream's wake-up each request would wait
// for the next tick. With both ticks an hour apart, the exchange finishes only if the wake-ups work
// (the client's sends, and its reads of a full channel).
TEST(CarrierLoopEndToEnd, StepwiseExchangeGoesOutWithoutWaitingForATick) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  ASSERT_GE(lfd, 0);
  // The kernel's side echoes every byte back until the client's end.
  std::atomic<int> conn{-1};
  struct CloseAfterEcho {  // declared before the echo thread: closes once it has been joined
    int listener;
    std::atomic<int>& accepted;
    ~CloseAfterEcho() {
      if (accepted >= 0) ::close(accepted);
      ::close(listener);
    }
  } close_after_echo{lfd, conn};
  sarn::testing::ScopedThread echo(
      [lfd, &conn] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        conn = fd;
        std::uint8_t buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0 || !write_full(fd, buf, static_cast<std::size_t>(n))) break;
        }
      },
      [lfd, &conn] { sarn::testing::unblock_sockets(lfd, conn.load()); });
  Bridge bridge(*tun);
  Loop loop;
  carrier::LoopOptions o;
  o.stack_tick = std::chrono::hours(1);
  o.timer_tick = std::chrono::hours(1);
  loop.start(bridge.endpoint(), o);

  constexpr int kSteps = 40;
  constexpr std::size_t kStepBytes = 300;
  // The last step's answer is bigger than the stream's channel holds (64 chunks), so the client's
  // reads have to wake the loop for the rest.
  constexpr std::size_t kLastAnswer = 3 * 1024 * 1024;
  auto steps = [](sarn::rt::Sender<OpenRequest> requests, IpEndpoint dest) -> asio::awaitable<std::string> {
    auto [tx, rx] = sarn::rt::oneshot<Result<StreamEnds>>();
    auto send = requests.send(OpenRequest{dest, std::move(tx)});
    if (!co_await std::move(send)) co_return "loop gone";
    auto answer = co_await rx.recv();
    if (!answer || !answer->ok()) co_return "open refused";
    ChannelStream stream(std::move(answer->value()));
    Pattern out(7), in(7);
    std::vector<std::uint8_t> buf(kLastAnswer);
    for (int step = 0; step < kSteps; ++step) {
      const std::size_t want = step + 1 == kSteps ? kLastAnswer : kStepBytes;
      for (std::size_t i = 0; i < want; ++i) buf[i] = out.next();
      auto w = stream.write_all({buf.data(), want});
      co_await std::move(w);
      for (std::size_t got = 0; got < want;) {
        auto r = stream.read_some({buf.data(), want - got});
        const std::size_t n = co_await std::move(r);
        if (n == 0) co_return "stream ended at step " + std::to_string(step);
        for (std::size_t i = 0; i < n; ++i) {
          if (buf[i] != in.next()) co_return "wrong byte at step " + std::to_string(step);
        }
        got += n;
      }
    }
    stream.close();
    co_return "";
  };
  auto done = asio::co_spawn(loop.rt.executor(), steps(*loop.requests, {tun->kernel_address(), port}), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the exchange waited for a tick";
  EXPECT_EQ(done.get(), "");
}
