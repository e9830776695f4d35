/*
 * Tests the command line parser of the daemons and their wait for a stop signal. Options are bound
 * to fields that already hold defaults, and parsing overwrites those that are given. A refused
 * command line must return false and print the usage text, nothing more. The signal test needs a
 * process of its own, since it changes signal handling.
 */
#include <platform/linux/daemon_process.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

struct Parsed {
  bool ok = false;
  bool cleanup = false;
  // Defaults that an absent option must leave alone; they differ from the values given in the
  // test.
  Paths own{"/usr/bin", "/usr/sbin"};
  std::chrono::milliseconds wait{60s};
  std::chrono::milliseconds grace{20s};
};

Parsed parse(std::vector<const char*> args) {
  Parsed p;
  // Parsing takes the place of a main function's arguments, where the first entry is the program's
  // name and not an option.
  args.insert(args.begin(), "daemon");
  p.ok = DaemonArguments()
             .flag("--cleanup", p.cleanup)
             .paths("--own-programs", p.own)
             .milliseconds("--wait", p.wait)
             .milliseconds("--grace", p.grace)
             .parse(static_cast<int>(args.size()), args.data(), "usage: daemon\n");
  return p;
}

TEST(DaemonArgumentsTest, TakesItsOptionsAndRefusesAnythingElse) {
  const auto none = parse({});
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.cleanup);
  EXPECT_EQ(none.own, (Paths{"/usr/bin", "/usr/sbin"})) << "no directory given keeps the defaults";
  EXPECT_EQ(none.wait, 60s);

  // The repeatable option is split up by others on purpose: /opt/b must still join /opt/a, not
  // replace it. Bare numbers are milliseconds, so "250" is 250ms.
  const auto all = parse({"--own-programs", "/opt/a", "--wait", "250", "--cleanup", "--own-programs", "/opt/b", "--grace", "1"});
  EXPECT_TRUE(all.ok);
  EXPECT_TRUE(all.cleanup);
  EXPECT_EQ(all.own, (Paths{"/opt/a", "/opt/b"})) << "the first directory given replaces the defaults";
  EXPECT_EQ(all.wait, 250ms);
  EXPECT_EQ(all.grace, 1ms);

  // Each row is one whole command line. The number with twenty digits is near 10^20, beyond a
  // signed 64-bit integer, whose largest value is about 9.2 * 10^18.
  const std::vector<std::vector<const char*>> refused{
      {"--wait"},                      // no value
      {"--wait", "0"},                 // not 1 or more
      {"--wait", "-5"},
      {"--wait", "12ms"},              // trailing text
      {"--wait", ""},
      {"--wait", "99999999999999999999"},  // out of range
      {"--own-programs"},
      {"--unknown"},
      {"cleanup"},
      {"--cleanup", "extra"},
  };
  for (const auto& args : refused) {
    std::string line;
    for (const auto* a : args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    ::testing::internal::CaptureStderr();
    const auto p = parse(args);
    EXPECT_FALSE(p.ok);
    // Compared as a whole, so an extra message beside the usage text fails too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage: daemon\n");
  }
}

// In a child of its own, so the blocked signals stay there: a SIGTERM sent to the process ends
// the wait with its number, and SIGPIPE no longer ends the process.
TEST(StopSignalsTest, AStopSignalEndsTheWaitAndSigpipeIsIgnored) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Must exist before the signals are sent: by default either SIGPIPE or SIGTERM would end the
    // child.
    StopSignals signals;
    ::raise(SIGPIPE);
    ::kill(::getpid(), SIGTERM);
    ::_exit(signals.waitForStop("test") == SIGTERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If SIGPIPE was not ignored, the child dies by a signal instead of exiting, and the message
  // gives its number.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sarn::platform::linux_impl
