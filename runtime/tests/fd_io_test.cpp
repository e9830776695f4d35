/*
 * Checks readFull and writeAll on real pipes and a temporary file. readFull returns the number of
 * bytes it got and puts the errno in its out-parameter, 0 at the end of the file; writeAll returns
 * 0 or the errno itself. A last argument on either gives a file position.
 */
#include <runtime/fd_io.hpp>
#include <runtime/unique_fd.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace sarn::rt {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(FdIo, AWholeReadGathersShortReadsAndStopsAtTheEnd) {
  Pipe p;
  std::thread writer([&] {
    // The pieces make 8 bytes for a buffer of 16, so the read can end only when the writer closes
    // its end.
    for (const char* piece : {"abc", "defg", "h"}) {
      ASSERT_EQ(writeAll(p.write.get(), piece), 0);
      std::this_thread::yield();
    }
    p.write.reset();
  });
  std::string out(16, '\0');
  int error = -1;
  const std::size_t got = readFull(p.read.get(), out.data(), out.size(), error);
  writer.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(out.substr(0, got), "abcdefgh");

  // A full buffer ends the read before the end of the file.
  Pipe q;
  ASSERT_EQ(writeAll(q.write.get(), "0123456789"), 0);
  char four[4];
  EXPECT_EQ(readFull(q.read.get(), four, sizeof four, error), 4u);
  EXPECT_EQ(std::string(four, 4), "0123");
}

TEST(FdIo, FailuresGiveTheirErrnoAndWhatCameBefore) {
  int error = 0;
  char buffer[8];
  EXPECT_EQ(readFull(-1, buffer, sizeof buffer, error), 0u);
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(writeAll(-1, "x"), EBADF);

  // A write into a pipe nobody reads fails as the kernel says, not silently.
  struct sigaction ignore {}, old {};
  // With the default action, SIGPIPE would end the test process before writeAll could return.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Pipe p;
  p.read.reset();
  EXPECT_EQ(writeAll(p.write.get(), "lost"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(FdIo, PositionedReadsAndWritesLeaveTheOffsetAlone) {
  char name[] = "/tmp/fd_io_test.XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  ASSERT_EQ(writeAll(fd.get(), "hello world"), 0);
  // The W replaces byte 6, giving "hello World"; read from offset 3, that is "lo World".
  ASSERT_EQ(writeAll(fd.get(), "W", 6), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 11) << "the positioned write moved the offset";
  char out[16];
  int error = -1;
  const std::size_t got = readFull(fd.get(), out, sizeof out, error, 3);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(out, got), "lo World") << "read to the end of the file from offset 3";
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 11);
}

}  // namespace
}  // namespace sarn::rt
