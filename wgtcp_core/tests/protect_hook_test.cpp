// The protect hook is process-wide and set at most once, so these tests have a process of their own
// (and ctest runs each case in a process of its own).
#include "wgtcp/carrier.hpp"
#include "wgtcp/carrier_loop.hpp"

#include <gtest/gtest.h>

#include <platform/net_marks.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/testing/scoped_thread.hpp>

#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <thread>

using namespace wgtcp;

namespace {

struct Peer final : CarrierPeer {
  Result<std::vector<std::uint8_t>> initiate_handshake() override {
    std::vector<std::uint8_t> m(148, 0);
    m[0] = 1;
    return m;
  }
  Result<WgOutput> decapsulate(std::span<const std::uint8_t>) override { return WgOutput::done(); }
  Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>&) override { return {}; }
  Result<WgOutput> update_timers() override { return WgOutput::done(); }
  Result<WgOutput> encapsulate(std::span<const std::uint8_t>) override { return WgOutput::done(); }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Takes one carrier connection and reads its first record, then holds the connection until
// release() (bounded), so the carrier stays up while a test looks at it: a server that closed at
// once would make the loop redial behind the test's back.
class HoldingServer {
 public:
  explicit HoldingServer(asio::ip::tcp::acceptor& acc)
      : acc_(acc), thread_([this] { serve(); }, [this] {
          release();
          ::shutdown(acc_.native_handle(), SHUT_RDWR);  // wakes an accept that never got a dial
        }) {}
  bool read_first_record() { return got_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void release() {
    std::lock_guard lock(mu_);
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }
  void join() {
    release();
    thread_.join();
  }

 private:
  void serve() {
    asio::error_code ec;
    auto s = acc_.accept(ec);
    if (ec) return;
    std::vector<std::uint8_t> buf(148 + 8);
    asio::read(s, asio::buffer(buf), ec);
    if (ec) return;
    got_.set_value();
    release_.get_future().wait_for(std::chrono::seconds(30));
  }
  asio::ip::tcp::acceptor& acc_;
  std::promise<void> got_, release_;
  std::mutex mu_;
  bool released_ = false;
  sarn::testing::ScopedThread thread_;
};

// The one hook of the process, set before the first test; each test says what it does.
std::mutex g_hook_mu;
std::function<void(std::int32_t)> g_hook_body;
std::atomic<bool> g_first_set{false}, g_second_set{true};
std::atomic<int> g_second_calls{0};

void hook_does(std::function<void(std::int32_t)> body) {
  std::lock_guard lock(g_hook_mu);
  g_hook_body = std::move(body);
}

class HookOnce : public ::testing::Environment {
 public:
  void SetUp() override {
    EXPECT_EQ(protect_hook(), nullptr);
    g_first_set = set_protect_hook([](std::int32_t fd) {
      std::function<void(std::int32_t)> body;
      {
        std::lock_guard lock(g_hook_mu);
        body = g_hook_body;
      }
      if (body) body(fd);
    });
    g_second_set = set_protect_hook([](std::int32_t) { ++g_second_calls; });
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HookOnce);

}  // namespace

TEST(ProtectHook, FirstCallWinsAndTheDialUsesIt) {
  std::atomic<int> first_calls{0}, seen_fd{-1};
  std::atomic<unsigned> seen_mark{0};
  EXPECT_TRUE(g_first_set.load());
  EXPECT_FALSE(g_second_set.load());
  hook_does([&](std::int32_t fd) {
    ++first_calls;
    seen_fd = fd;
    unsigned mark = 0;
    socklen_t len = sizeof mark;
    if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) == 0) seen_mark = mark;
  });
  ASSERT_NE(protect_hook(), nullptr);

  // A carrier dialled with the hook in place: the hook sees the carrier's socket before it connects,
  // already carrying the project's own mark.
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  HoldingServer server(acc);

  sarn::rt::Runtime rt(2, 1);
  auto stack = NetStack::create(asio::ip::make_address("10.9.0.2"), 24, asio::ip::make_address("10.9.0.1"), 1380,
                                std::chrono::steady_clock::now());
  auto [tx, rx] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
  Carrier c("127.0.0.1:" + std::to_string(port), std::make_unique<Peer>(),
            std::move(std::get<0>(stack)), std::move(rx));
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal stop;
  std::promise<void> ended;
  asio::co_spawn(strand, carrier::run(std::move(c)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  EXPECT_TRUE(server.read_first_record()) << "the carrier never sent its initiation";
  EXPECT_TRUE(sarn::testing::eventually([] { return carrier_is_up(); })) << "the carrier never came up";
  EXPECT_EQ(first_calls.load(), 1);  // once per dial, and the held connection needs no second
  EXPECT_EQ(g_second_calls.load(), 0);
  EXPECT_GE(seen_fd.load(), 0);
  EXPECT_EQ(seen_mark.load(), sarn::platform::net::kOwnMark);
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  server.join();
  hook_does({});
}

// The hook may block, so it runs on the run time's blocking pool, whose threads the run time owns;
// a hook that throws fails that dial with the failure's text and leaves no descriptor behind.
TEST(ProtectHook, RunsOnTheBlockingPoolAndAFailingHookLeaksNothing) {
  std::atomic<bool> fail_next{true};
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string thread_name;
  hook_does([&](std::int32_t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mu);
      thread_name = name;
    }
    ++calls;
    if (fail_next.exchange(false)) throw std::runtime_error("cannot protect");
  });

  sarn::testing::LogCapture log(sarn::log::Level::warn, carrier::kLogTarget);
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  {
    sarn::rt::Runtime rt(2, 1, "hooktest");
    {
      asio::ip::tcp::socket warm(rt.executor());  // the context's reactor opens its descriptors once
      warm.open(asio::ip::tcp::v4());
    }
    const std::size_t before = open_descriptors();
    HoldingServer server(acc);
    auto stack = NetStack::create(asio::ip::make_address("10.9.0.2"), 24, asio::ip::make_address("10.9.0.1"), 1380,
                                  std::chrono::steady_clock::now());
    auto [tx, rx] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    Carrier c(endpoint, std::make_unique<Peer>(), std::move(std::get<0>(stack)), std::move(rx));
    carrier::LoopOptions o;
    o.first_backoff = std::chrono::milliseconds(10);
    o.runtime = &rt;
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal stop;
    std::promise<void> ended;
    asio::co_spawn(strand, carrier::run(std::move(c), o),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    ASSERT_TRUE(server.read_first_record()) << "no dial reached the server";
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.at(0), "carrier connect failed: connect to " + endpoint + ": dial task join: cannot protect");
    EXPECT_EQ(calls.load(), 2);  // the failed dial, then the one that reached the server and stays up
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(thread_name, "hooktest-blk");
    }
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    server.join();  // the server's end of the connection is this process's descriptor too
    EXPECT_EQ(open_descriptors(), before);
  }
  hook_does({});
}
