// sarn-tunnelctl as a process against a daemon on a real socket.
#include "support.hpp"

#include <platform/testing/fake_tunnel_daemon.hpp>

#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace sarn::platform::tunnel_control {
namespace {

using nlohmann::json;
using platform::testing::FakeTunnelDaemon;

// exitCode stays -1 unless the tool exited by itself: a failed pipe, spawn or input write and
// death by a signal look alike.
struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args` and `input` on its standard input, waiting at most 20 s.
Run tunnelctl(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> all{SARN_TUNNELCTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in `all`, which must therefore stay unchanged until the
  // spawn. posix_spawn does not search PATH, so the first entry has to be a usable path.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the tool from inheriting the spare pipe ends. If it held the write end of
  // its own standard input, it would wait there for an end of file that cannot come.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small enough for the pipe's buffer: written whole before the tool reads.
  const bool written = rc == 0 && ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  Run r;
  if (rc != 0 || !written) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both streams are drained in one loop. Reading one to its end first could leave the tool
  // blocked on the other's full pipe.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the streams not yet at end of file. They can get there because this process closed its
  // own copies of the write ends above.
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The one-second cap brings the loop back to its deadline check even when the tool stays
    // silent.
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup without data must be read too: that read returns 0, which is how the end of the
      // stream is noticed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // A stream still open here means the deadline passed; without the kill, waitpid could block for
  // as long as the tool runs.
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The daemon is built on the runtime's executor, so the runtime is declared first and destroyed
// last.
class Tunnelctl : public ::testing::Test {
 protected:
  rt::Runtime runtime{1, 1, "tunnelctl-test"};
  FakeTunnelDaemon daemon{runtime.executor()};
  std::vector<std::string> with(std::vector<std::string> args) {
    // The options go in front of the subcommand. The fake daemon lives in the test process, hence
    // the test's own effective uid as the expected one.
    args.insert(args.begin(), {"--socket", daemon.socketPath().string(), "--daemon-uid", std::to_string(::geteuid())});
    return args;
  }
};

TEST_F(Tunnelctl, HandsOverAProfileFromStandardInputOnly) {
  const json profile{{"private_key", "cHJpdmF0ZQ=="}, {"endpoint", "wg.test:443"}};
  auto set = tunnelctl(with({"wgtcp-profile"}), profile.dump());
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(json::parse(set.out), json::parse(R"({"ok":true})"));
  auto removed = tunnelctl(with({"wgtcp-profile"}), "null\n");
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  // Valid JSON of the wrong type, empty input and broken JSON end alike in exit code 2.
  for (const std::string bad : {"[1]", "\"text\"", "", "{"}) {
    auto refused = tunnelctl(with({"wgtcp-profile"}), bad);
    EXPECT_EQ(refused.exitCode, 2) << bad;
  }
  EXPECT_EQ(tunnelctl(with({"wgtcp-profile", profile.dump()})).exitCode, 2) << "never from the command line";
  // The exact list also proves the refusals: the profile, then nullopt for the `null` input, and
  // no entry from the five refused runs.
  EXPECT_EQ(daemon.handler().wgtcpProfiles(), (std::vector<std::optional<json>>{profile, std::nullopt}));
}

TEST_F(Tunnelctl, SavesStartsAndReportsATunnel) {
  auto saved = tunnelctl(with({"prefs-save", json{{"providerBundleIdentifier", FakeTunnelDaemon::kBundle}, {"enabled", true}}.dump()}));
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  // The identifier comes from the save reply, and the later start and status calls name the
  // configuration by it.
  const auto id = json::parse(saved.out)["configuration"]["identifier"].get<std::string>();
  auto start = tunnelctl(with({"start", id, R"({"k":"v"})"}));
  EXPECT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(json::parse(start.out), json::parse(R"({"ok":true})"));
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(daemon.handler().starts().size(), 1u);
  EXPECT_EQ(daemon.handler().starts()[0].options, json::parse(R"({"k":"v"})"));
  auto status = tunnelctl(with({"status", id}));
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["status"], 3);
  // The configuration is unknown to the daemon, so this is its refusal: exit code 1 with the
  // error's name on standard error, unlike the 2 of a usage error.
  auto refused = tunnelctl(with({"start", "unknown"}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("no-configuration"), std::string::npos) << refused.err;
}

TEST_F(Tunnelctl, MessageRepliesAreShownAsTextWithSecretsRedacted) {
  const auto id = runtime.block_on(daemon.handler().savePreferences(
                                       {"", FakeTunnelDaemon::kBundle, "s", "d", json::object(), true}))
                      .value()
                      .identifier;
  daemon.handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  // The reply depends on the message text: "secret" gives JSON with keys inside, "binary" gives
  // two bytes that are not UTF-8, and other text gives "plain text". The explicit length 2 keeps
  // the zero byte, which a C string would end at.
  daemon.handler().setMessageHook([](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    const std::string asked(data.begin(), data.end());
    std::string reply = asked == "secret" ? R"({"wgtcpConfig":"{\"private_key\":\"c2VjcmV0\"}","tx":1,"nested":{"private_key":"k2"}})"
                                          : asked == "binary" ? std::string("\xff\x00", 2) : "plain text";
    co_return std::optional<Bytes>(Bytes(reply.begin(), reply.end()));
  });
  auto secret = tunnelctl(with({"message", id, "secret"}));
  ASSERT_EQ(secret.exitCode, 0) << secret.err;
  EXPECT_EQ(secret.out.find("c2VjcmV0"), std::string::npos) << secret.out;
  EXPECT_EQ(secret.out.find("k2"), std::string::npos) << secret.out;
  // Parsed twice because the `text` field holds a JSON document as a string. wgtcpConfig, itself
  // JSON in a string, is replaced whole, while in `nested` just the private_key value goes.
  EXPECT_EQ(json::parse(json::parse(secret.out)["text"].get<std::string>()),
            json::parse(R"({"wgtcpConfig":"<redacted>","tx":1,"nested":{"private_key":"<redacted>"}})"));
  EXPECT_EQ(json::parse(tunnelctl(with({"message", id, "plain"})).out)["text"], "plain text");
  // Bytes ff 00 are not valid text, so they come back in base64: "/wA=".
  EXPECT_EQ(json::parse(tunnelctl(with({"message", id, "binary"})).out)["base64"], "/wA=");
  // The hook would answer "x" with text too; with --no-reply the output holds just the
  // acknowledgement.
  EXPECT_EQ(json::parse(tunnelctl(with({"message", id, "x", "--no-reply"})).out), json::parse(R"({"ok":true})"));
}

TEST_F(Tunnelctl, ExitCodesTellUsageRefusalAndAnAbsentDaemon) {
  // Called without with(), which would add the fixture's live socket. Exit code 3 stands for a
  // daemon that cannot be reached.
  auto absent = tunnelctl({"--socket", (daemon.directory() / "missing.sock").string(), "status", "x"});
  EXPECT_EQ(absent.exitCode, 3);
  EXPECT_NE(absent.err.find("The tunnel service is not running."), std::string::npos) << absent.err;
  // with() supplies a working socket, so the 2 comes from the arguments and not from a missing
  // daemon. "[1]" parses as JSON but is not an object.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"status"}, {"frobnicate"}, {"prefs-save", "[1]"}, {"--bogus", "status", "x"}})
    EXPECT_EQ(tunnelctl(with(args)).exitCode, 2);
  // `request` hands the operation on to the daemon, so an unknown one is refused there with exit
  // code 1 and not as a usage error.
  auto raw = tunnelctl(with({"request", R"({"op":"reboot"})"}));
  EXPECT_EQ(raw.exitCode, 1);
  EXPECT_NE(raw.err.find("unknown-op"), std::string::npos) << raw.err;
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
