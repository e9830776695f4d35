#include <runtime/retry_eintr.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace sarn::rt {
namespace {

TEST(RetryEintr, OnlyEintrIsTriedAgain) {
  struct Case {
    int interruptions;
    int lastErrno;
    long lastResult;
  } cases[] = {{0, 0, 7}, {3, 0, 0}, {2, EAGAIN, -1}, {1, EBADF, -1}};
  for (const auto& c : cases) {
    int calls = 0;
    const long r = retryEintr([&]() -> long {
      ++calls;
      if (calls <= c.interruptions) return errno = EINTR, -1;
      errno = c.lastErrno;
      return c.lastResult;
    });
    EXPECT_EQ(r, c.lastResult);
    EXPECT_EQ(calls, c.interruptions + 1);
    if (r < 0) {
      EXPECT_EQ(errno, c.lastErrno);
    }
  }
}

std::atomic<int> signalsSeen{0};
void onSignal(int) { signalsSeen.fetch_add(1); }

// A blocking read that a signal handler (installed without SA_RESTART) interrupts goes on reading.
TEST(RetryEintr, ARealInterruptedReadGoesOn) {
  struct sigaction action {}, previous {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  std::atomic<int> attempts{0};
  std::atomic<long> result{-2};
  std::atomic<pthread_t> reader{};
  std::atomic<bool> started{false};
  std::thread t([&] {
    reader = ::pthread_self();
    started = true;
    char c = 0;
    result = retryEintr([&] {
      attempts.fetch_add(1);
      return ::read(fds[0], &c, 1);
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!started) std::this_thread::yield();
  // Signal until a read was interrupted and made again.
  while (attempts.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(reader.load(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(attempts.load(), 2);
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_GE(signalsSeen.load(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(FillRandom, FillsOrReportsTheError) {
  std::array<unsigned char, 64> bytes{};
  ASSERT_EQ(fillRandom(bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
  EXPECT_EQ(fillRandom(bytes.data(), 0), 0);
  EXPECT_EQ(fillRandom(reinterpret_cast<void*>(8), 16), EFAULT);
}

}  // namespace
}  // namespace sarn::rt
