#include <platform/own_socket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace net = sarn::platform::net;

namespace {

unsigned mark_of(int fd) {
  unsigned mark = 0;
  socklen_t len = sizeof mark;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0) return ~0u;
  return mark;
}

struct Socket {
  explicit Socket(int family, int type) : fd(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

// The mark as the kernel holds it afterwards, for both entry points, TCP and UDP, both families.
TEST(OwnSocket, MarksRealSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  struct Case {
    int family, type;
    std::uint32_t mark;
    bool via_marker;
  } cases[] = {
      {AF_INET, SOCK_STREAM, net::kOwnMark, false},
      {AF_INET6, SOCK_STREAM, 0x1234, false},
      {AF_INET, SOCK_DGRAM, net::kOwnMark, true},
      {AF_INET6, SOCK_DGRAM, 0xfffffffe, true},
  };
  int notices = 0;
  net::OwnSocketMarker marker([&](std::uint32_t) { ++notices; });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " type " << c.type << " mark " << c.mark);
    Socket s(c.family, c.type);
    if (s.fd < 0 && c.family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(mark_of(s.fd), 0u);
    const auto ec = c.via_marker ? marker.mark(s.fd, c.mark) : net::mark_own_socket(s.fd, c.mark);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(mark_of(s.fd), c.mark);
  }
  // The default mark is the project's own.
  Socket s(AF_INET, SOCK_STREAM);
  EXPECT_FALSE(marker.mark(s.fd));
  EXPECT_EQ(mark_of(s.fd), net::kOwnMark);
  EXPECT_EQ(notices, 0);
}

// A refusal other than a missing capability is an error for both, and no notice.
TEST(OwnSocket, OtherRefusalsAreErrors) {
  int notices = 0;
  net::OwnSocketMarker marker([&](std::uint32_t) { ++notices; });
  EXPECT_EQ(net::mark_own_socket(-1), std::errc::bad_file_descriptor);
  EXPECT_EQ(marker.mark(-1), std::errc::bad_file_descriptor);
  EXPECT_EQ(notices, 0);
}

// Without CAP_NET_ADMIN: the strict call reports EPERM; the marker leaves the socket unmarked,
// succeeds, and gives its notice once with the mark it wanted. Checked in a child that gives up root.
TEST(OwnSocket, WithoutCapNetAdmin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int notices = 0;
    std::uint32_t noticed = 0;
    net::OwnSocketMarker marker([&](std::uint32_t m) {
      ++notices;
      noticed = m;
    });
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    for (int i = 0; i < 3; ++i) {
      Socket s(AF_INET, SOCK_STREAM);
      if (s.fd < 0) ::_exit(11);
      if (net::mark_own_socket(s.fd) != std::errc::operation_not_permitted) ::_exit(12);
      if (marker.mark(s.fd)) ::_exit(13);
      if (mark_of(s.fd) != 0) ::_exit(14);
    }
    ::_exit(notices == 1 && noticed == net::kOwnMark ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 12: strict call did not report EPERM, "
                                       "13: marker failed, 14: socket marked, 15: notice count or mark";
}
