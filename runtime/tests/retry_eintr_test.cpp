/*
 * Checks the helpers that hide interrupted system calls, retryEintr and pollUntil, and the error
 * reporting of fillRandom. A scripted callable first fixes the retry rule, then real signals sent
 * to a blocked thread show that it holds against the kernel. InterruptingSignal provides the
 * handler for those tests, and signalsSeen counts deliveries over all of them without being reset.
 */
#include <runtime/retry_eintr.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sarn::rt {
namespace {

TEST(RetryEintr, OnlyEintrIsTriedAgain) {
  // The case {2, EAGAIN, -1} fails twice with EINTR and then with EAGAIN: three calls, and the
  // caller sees -1 with EAGAIN.
  struct Case {
    int interruptions;
    int lastErrno;
    long lastResult;
  } cases[] = {{0, 0, 7}, {3, 0, 0}, {2, EAGAIN, -1}, {1, EBADF, -1}};
  for (const auto& c : cases) {
    int calls = 0;
    const long r = retryEintr([&]() -> long {
      ++calls;
      // The comma expression sets errno and then yields -1, as a failing system call does.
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
// A signal handler may do very little, so this one only bumps an atomic counter.
void onSignal(int) { signalsSeen.fetch_add(1); }

// SIGUSR1 handled without SA_RESTART while it lives, so the signal interrupts a blocking call.
struct InterruptingSignal {
  struct sigaction previous {};
  // Keeps the destructor from restoring a setting that was never saved.
  bool installed = false;
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed = ::sigaction(SIGUSR1, &action, &previous) == 0;
  }
  ~InterruptingSignal() {
    if (installed) ::sigaction(SIGUSR1, &previous, nullptr);
  }
};

// A blocking read that a signal handler (installed without SA_RESTART) interrupts goes on reading.
TEST(RetryEintr, ARealInterruptedReadGoesOn) {
  // Made before the thread and destroyed after its join, because SIGUSR1 without a handler would
  // end the whole process.
  const InterruptingSignal interrupting;
  ASSERT_TRUE(interrupting.installed);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  std::atomic<int> attempts{0};
  // read returns -1, 0 or a count, so -2 means that the thread has no result yet.
  std::atomic<long> result{-2};
  std::atomic<pthread_t> reader{};
  std::atomic<bool> started{false};
  std::thread t([&] {
    // Stored before started, so whoever sees started can use the thread id.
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
    // A signal that lands before the read blocks interrupts nothing and leaves attempts at 1, so
    // signals are repeated until a second attempt shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(attempts.load(), 2);
  // The byte ends the read, so the join returns even if the deadline passed without a retry.
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_GE(signalsSeen.load(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PollUntil, ReadyAtOnceAtTheDeadlineOrFailed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // This byte is never read, so the descriptor stays ready for both cases that use it.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  int idle[2];
  ASSERT_EQ(::pipe(idle), 0);
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    int fd;
    std::chrono::milliseconds from;  // the deadline from now
    int want;
  } cases[] = {
      {"ready", fds[0], std::chrono::seconds(20), 1},
      {"ready, but the deadline has passed: not even looked at", fds[0], std::chrono::milliseconds(-1), 0},
      {"nothing comes", idle[0], std::chrono::milliseconds(30), 0},
  };
  for (const auto& c : cases) {
    pollfd p{c.fd, POLLIN, 0};
    const auto deadline = Clock::now() + c.from;
    EXPECT_EQ(pollUntil(&p, 1, deadline), c.want) << c.what;
    // A result of 0 must not come before the deadline; for the case already 1 ms past it, this
    // holds at once.
    if (c.want == 0) EXPECT_GE(Clock::now(), deadline) << c.what;  // never gives up early
    else EXPECT_TRUE(p.revents & POLLIN) << c.what;
  }
  // More entries than a process may have open: a failure, told as such.
  std::vector<pollfd> many(1u << 24, pollfd{-1, 0, 0});
  errno = 0;
  // poll skips entries with descriptor -1, so the 16777216 entries can fail only by their number.
  EXPECT_EQ(pollUntil(many.data(), many.size(), Clock::now() + std::chrono::seconds(5)), -1);
  EXPECT_EQ(errno, EINVAL);
  for (const int fd : {fds[0], fds[1], idle[0], idle[1]}) ::close(fd);
}

// A wait that a signal handler (installed without SA_RESTART) interrupts goes on until the data comes.
TEST(PollUntil, AnInterruptedWaitGoesOn) {
  const InterruptingSignal interrupting;
  ASSERT_TRUE(interrupting.installed);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The counter may already hold signals from an earlier test, so only its growth counts.
  const int before = signalsSeen.load();
  std::atomic<pthread_t> waiter{};
  std::atomic<bool> started{false};
  std::atomic<int> result{-2};
  std::thread t([&] {
    waiter = ::pthread_self();
    pollfd p{fds[0], POLLIN, 0};
    started = true;
    result = pollUntil(&p, 1, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  while (!started) std::this_thread::yield();
  // Up to 20 signals, 5 ms apart, take far less than the 60 s limit, so a result in this time
  // would mean an interruption ended the wait.
  for (int i = 0; i < 20 && result.load() == -2; ++i) {
    ::pthread_kill(waiter.load(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result.load(), -2) << "returned before any data came";
  EXPECT_GT(signalsSeen.load(), before);
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(result.load(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FillRandom, FillsOrReportsTheError) {
  std::array<unsigned char, 64> bytes{};
  ASSERT_EQ(fillRandom(bytes.data(), bytes.size()), 0);
  // 64 random bytes are all zero with a chance of 1 in 2 to the power 512, so a buffer still all
  // zero means it was not filled.
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
  EXPECT_EQ(fillRandom(bytes.data(), 0), 0);
  // No memory is mapped at address 8, so the kernel refuses the write, and fillRandom returns the
  // errno instead of crashing.
  EXPECT_EQ(fillRandom(reinterpret_cast<void*>(8), 16), EFAULT);
}

}  // namespace
}  // namespace sarn::rt
