// The protect hook is process-wide and set at most once, so these tests have a process of their own.
#include "wgtcp/carrier.hpp"
#include "wgtcp/carrier_loop.hpp"

#include <gtest/gtest.h>

#include <runtime/runtime.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>

using namespace wgtcp;

TEST(ProtectHook, FirstCallWinsAndTheDialUsesIt) {
  std::atomic<int> first_calls{0}, second_calls{0}, seen_fd{-1};
  EXPECT_EQ(protect_hook(), nullptr);
  EXPECT_TRUE(set_protect_hook([&](std::int32_t fd) {
    ++first_calls;
    seen_fd = fd;
  }));
  EXPECT_FALSE(set_protect_hook([&](std::int32_t) { ++second_calls; }));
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
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_GE(seen_fd.load(), 0);
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
