/*
 * Checks who counts as the user at the console: the user of the active seat session first, then
 * the user named in the bundle settings, then nobody. The table test passes in the seat's answer
 * as a function; the other lets the real lookup read a seat record written under a private /run.
 * That second part runs in a forked child, which reports through its exit code.
 */
#include <platform/linux/console_user.hpp>
#include <platform/testing/memory_bundle_info.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace sarn::platform::linux_impl {
namespace {

using testing::MemoryBundleInfo;

// Without a user the key is not set at all, which is a different case from a key set to an empty
// string.
std::shared_ptr<MemoryBundleInfo> bundleNaming(std::optional<std::string> user) {
  auto bundle = std::make_shared<MemoryBundleInfo>();
  if (user) bundle->set("SarnConsoleUser", *user);
  return bundle;
}

TEST(LinuxConsoleUser, LogindFirstThenTheInstallSettingThenNobody) {
  struct Case {
    std::string what;
    std::optional<uid_t> seat;
    std::optional<std::string> setting;
    std::optional<ConsoleUserInfo> expected;
  };
  // The first row gives both sources and expects the seat's uid 0, not the setting "nobody". A uid
  // without an account is still a user, with its number as the name: 4000001 becomes "4000001".
  const Case cases[] = {
      {"active session", 0, "nobody", ConsoleUserInfo{0, "root"}},
      {"active session of a uid without an account", 4000001, std::nullopt, ConsoleUserInfo{4000001, "4000001"}},
      {"setting by name", std::nullopt, "nobody", ConsoleUserInfo{65534, "nobody"}},
      {"setting by uid", std::nullopt, "0", ConsoleUserInfo{0, "root"}},
      {"setting by a uid without an account", std::nullopt, "4000002", ConsoleUserInfo{4000002, "4000002"}},
      {"setting naming no account", std::nullopt, "no-such-user-here", std::nullopt},
      {"empty setting", std::nullopt, "", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const LinuxConsoleUser user(bundleNaming(c.setting), [&] { return c.seat; });
    EXPECT_EQ(user.current(), c.expected) << c.what;
  }
}

// logind's seat record in a private mount namespace, read through the real sd-login.
int seatUserWith(const std::optional<std::string>& seat0) {
  // The child's exit code carries the result: 125 for no private mounts, 100 for nobody, 101 for
  // uid 65534, 102 for another user. A child ended by a signal gives -1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new namespace can still share mount events with the old one. Making the tree private first
    // keeps the tmpfs on /run from reaching the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(125);
    if (seat0) {
      ::mkdir("/run/systemd", 0755);
      ::mkdir("/run/systemd/seats", 0755);
      std::ofstream("/run/systemd/seats/seat0") << *seat0;
    }
    const LinuxConsoleUser user(bundleNaming(std::nullopt));
    const auto who = user.current();
    ::_exit(!who ? 100 : who->uid == 65534 ? 101 : 102);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LinuxConsoleUser, ReadsTheActiveSessionOfSeat0ThroughSdLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const int withSession = seatUserWith("ACTIVE=c2\nACTIVE_UID=65534\n");
  if (withSession == 125) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(withSession, 101);
  // The seat file exists here but names no session; in the next call /run is empty.
  EXPECT_EQ(seatUserWith("ACTIVE=\n"), 100);  // a seat with no active session
  EXPECT_EQ(seatUserWith(std::nullopt), 100);  // no logind at all
}

}  // namespace
}  // namespace sarn::platform::linux_impl
