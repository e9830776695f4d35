/*
 * Exercises a bounded channel whose senders reserve a place before sending, first through
 * non-waiting calls and then between two coroutines. Closing runs both ways: senders see a closed
 * receiver, and the receiver sees the end once every sender is gone and the queue is empty.
 */
#include <runtime/runtime.hpp>
#include <runtime/stream_channel.hpp>

#include <gtest/gtest.h>

using sarn::rt::StreamReceiver;
using sarn::rt::StreamSender;

TEST(StreamChannel, NonWaitingReserveAndReceiveTellFullEmptyAndClosed) {
  auto [tx, rx] = sarn::rt::stream_channel<int>(2);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), StreamReceiver<int>::Status::Empty);
  EXPECT_FALSE(rx.closed());
  auto [s1, p1] = tx.try_reserve();
  auto [s2, p2] = tx.try_reserve();
  auto [s3, p3] = tx.try_reserve();
  EXPECT_EQ(s1, StreamSender<int>::Reserve::Ok);
  EXPECT_EQ(s2, StreamSender<int>::Reserve::Ok);
  EXPECT_EQ(s3, StreamSender<int>::Reserve::Full);
  // This value now fills the reserved place, so of the two places only the one held by p2 can
  // become free again.
  EXPECT_TRUE(p1->send(7));
  p2.reset();  // an unused place is given back
  auto [s4, p4] = tx.try_reserve();
  EXPECT_EQ(s4, StreamSender<int>::Reserve::Ok);
  EXPECT_TRUE(p4->send(8));
  {
    auto copy = tx;  // senders are counted
  }
  ASSERT_EQ(rx.try_recv(v), StreamReceiver<int>::Status::Value);
  EXPECT_EQ(v, 7);
  {
    // Moving into a local destroys the last sender at the closing brace, while the test is still
    // running.
    auto drop = std::move(tx);
  }
  EXPECT_FALSE(rx.closed()) << "a queued value is still delivered";
  ASSERT_EQ(rx.try_recv(v), StreamReceiver<int>::Status::Value);
  EXPECT_EQ(v, 8);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.try_recv(v), StreamReceiver<int>::Status::Closed);
}

TEST(StreamChannel, ReceiverGoneIsSeenBySender) {
  auto [tx, rx] = sarn::rt::stream_channel<int>(1);
  rx.close();
  EXPECT_TRUE(tx.receiver_closed());
  EXPECT_EQ(tx.try_reserve().first, StreamSender<int>::Reserve::Closed);
}

TEST(StreamChannel, AsyncSendWaitsForRoomAndRecvEndsWhenSendersGo) {
  sarn::rt::Runtime rt(2, 1);
  // With room for one value, the producer has to wait for the consumer again and again.
  auto [tx, rx] = sarn::rt::stream_channel<int>(1);
  auto producer = [](StreamSender<int> s) -> asio::awaitable<int> {
    int sent = 0;
    for (int i = 0; i < 50; ++i) {
      auto op = s.send(i);
      if (co_await std::move(op)) ++sent;
    }
    co_return sent;
  };
  auto consumer = [](StreamReceiver<int> r) -> asio::awaitable<int> {
    int sum = 0;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) break;
      sum += *v;
    }
    co_return sum;
  };
  // Both ends are moved into the coroutines. When the producer finishes, its sender goes with it,
  // which ends the consumer's loop; a sender left alive here would keep fut.get() waiting.
  auto fut = asio::co_spawn(rt.executor(), consumer(std::move(rx)), asio::use_future);
  EXPECT_EQ(rt.block_on(producer(std::move(tx))), 50);
  EXPECT_EQ(fut.get(), 49 * 50 / 2);
}
