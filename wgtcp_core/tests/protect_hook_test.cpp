// The protect hook is process-wide and set at most once, so these tests have a process of their own
// (and ctest runs each case in a process of its own).
#include "wgtcp/carrier.hpp"
#include "wgtcp/carrier_loop.hpp"

#include <gtest/gtest.h>

#include <runtime/runtime.hpp>
#include <runtime/testing/log_capture.hpp>

#include <dirent.h>
#include <pthread.h>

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
  EXPECT_TRUE(g_first_set.load());
  EXPECT_FALSE(g_second_set.load());
  hook_does([&](std::int32_t fd) {
    ++first_calls;
    seen_fd = fd;
  });
  ASSERT_NE(protect_hook(), nullptr);

  // A carrier dialled with the hook in place: the hook sees the carrier's socket before it connects.
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::thread server([&] {
    auto s = acc.accept();
    std::vector<std::uint8_t> buf(148 + 8);
    asio::read(s, asio::buffer(buf));
  });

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
  server.join();
  for (int i = 0; i < 200 && !carrier_is_up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(carrier_is_up());
  EXPECT_GE(first_calls.load(), 1);  // once per dial
  EXPECT_EQ(g_second_calls.load(), 0);
  EXPECT_GE(seen_fd.load(), 0);
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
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
    std::thread server([&] {
      auto s = acc.accept();
      std::vector<std::uint8_t> buf(148 + 8);
      asio::read(s, asio::buffer(buf));
    });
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
    server.join();
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.at(0), "carrier connect failed: connect to " + endpoint + ": dial task join: cannot protect");
    EXPECT_EQ(calls.load(), 2);  // the failed dial, then the one that reached the server
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(thread_name, "hooktest-blk");
    }
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(open_descriptors(), before);
  }
  hook_does({});
}
