// Peer checks against processes of other users (root only: the peers drop to uid 65534).
#include "support.hpp"

#include <platform/testing/fake_tunnel_daemon.hpp>
#include <platform/testing/other_user.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/client.hpp>

#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace sarn::platform::tunnel_control {
namespace {

using namespace test;
using nlohmann::json;
using platform::testing::FakeTunnelDaemon;
using platform::testing::TempDir;

using platform::testing::kNobody;
constexpr gid_t kMemberGroup = 4242;

// What a peer process saw.
enum PeerOutcome : int { kAnswered = 10, kClosedUnanswered = 11, kCannotConnect = 12, kSetupFailed = 13, kOther = 14 };

// Runs `child` as uid 65534 with the given supplementary groups. The run time's threads exist, so
// only async-signal-safe calls may run in the child.
int runAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& child) {
  return platform::testing::runAsUser(kNobody, kNobody, groups, child);
}

// Connects to `path`, sends `frame`, and tells whether an answer came back.
int requestFrom(const std::filesystem::path& path, const std::string& frame) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto addr = unixAddress(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return kCannotConnect;
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return kOther;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) return kAnswered;
  if (n == 0) return kClosedUnanswered;
  return errno == ECONNRESET ? kClosedUnanswered : kOther;
}

class PeerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as another user";
  }
  rt::Runtime runtime{2, 1, "ctl-peer-test"};
};

TEST_F(PeerChecks, AnotherUserIsClosedUnansweredAndAGroupMemberIsServed) {
  FakeTunnelDaemon daemon(runtime.executor());
  ASSERT_EQ(::chown(daemon.directory().c_str(), 0, kMemberGroup), 0);
  daemon.restart();  // the socket takes the directory's group
  // The file's mode alone would stop the stranger; opening it up leaves the peer check to do it.
  ASSERT_EQ(::chmod(daemon.socketPath().c_str(), 0666), 0);
  const std::string frame = *encodeFrame(R"({"id":1,"op":"status","identifier":"x"})");
  const auto path = daemon.socketPath();

  EXPECT_EQ(runAsNobody({}, [&] { return requestFrom(path, frame); }), kClosedUnanswered);
  EXPECT_EQ(runAsNobody({27, kMemberGroup}, [&] { return requestFrom(path, frame); }), kAnswered)
      << "a member through its supplementary groups";
  EXPECT_EQ(runAsNobody({27}, [&] { return requestFrom(path, frame); }), kClosedUnanswered);

  // With the mode the server gives it, the socket keeps strangers out before any check.
  ASSERT_EQ(::chmod(daemon.socketPath().c_str(), 0660), 0);
  EXPECT_EQ(runAsNobody({}, [&] { return requestFrom(path, frame); }), kCannotConnect);
  EXPECT_EQ(runAsNobody({kMemberGroup}, [&] { return requestFrom(path, frame); }), kAnswered);
}

TEST_F(PeerChecks, OnlyAnAdmittedPeerHandsOverAProfile) {
  FakeTunnelDaemon daemon(runtime.executor());
  ASSERT_EQ(::chown(daemon.directory().c_str(), 0, kMemberGroup), 0);
  daemon.restart();
  ASSERT_EQ(::chmod(daemon.socketPath().c_str(), 0666), 0);
  const std::string frame = *encodeFrame(R"({"id":1,"op":"wgtcp-profile","profile":{"private_key":"from-nobody"}})");
  const auto path = daemon.socketPath();

  EXPECT_EQ(runAsNobody({}, [&] { return requestFrom(path, frame); }), kClosedUnanswered);
  EXPECT_TRUE(daemon.handler().wgtcpProfiles().empty()) << "a stranger's profile reached the daemon";
  EXPECT_EQ(runAsNobody({kMemberGroup}, [&] { return requestFrom(path, frame); }), kAnswered);
  EXPECT_EQ(daemon.handler().wgtcpProfiles(),
            (std::vector<std::optional<json>>{json{{"private_key", "from-nobody"}}}));
}

TEST_F(PeerChecks, TheClientRefusesASocketServedByAnotherUser) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto sub = dir / "impostor";
  std::filesystem::create_directory(sub);
  ASSERT_EQ(::chown(sub.c_str(), kNobody, kNobody), 0);
  const auto path = sub / "tunnel.sock";
  // The impostor answers the first request as a connected tunnel.
  const std::string answer = *encodeFrame(R"({"id":1,"ok":true,"status":3,"connectedDate":1700000000,"lastError":null})");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kSetupFailed);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto addr = unixAddress(path);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(kSetupFailed);
    ::chmod(path.c_str(), 0666);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) ::_exit(kOther);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  ASSERT_GT(pid, 0);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  struct Killer {
    pid_t pid;
    ~Killer() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killer{pid};

  auto strict = TunnelControlClient::create(runtime.executor(), {.socketPath = path});
  auto status = runtime.block_on(strict->status("x"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value(), TunnelStatus{}) << "taken for an absent daemon";
  EXPECT_FALSE(strict->connected());

  // The same socket is trusted when the test names the uid, which shows the check made the difference.
  auto trusting = TunnelControlClient::create(runtime.executor(), {.socketPath = path, .daemonUid = kNobody});
  status = runtime.block_on(trusting->status("x"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().status, VpnStatus::connected);
  strict->close();
  trusting->close();
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
