// sarnvpn-ctl run as a child process by the tests, in a bundle, shared root and home of their own.
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/linux/secret_file_store.hpp>
#include <platform/testing/temp_dir.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sarn::app {

using namespace std::chrono_literals;
using platform::testing::TempDir;

// Starts sarnvpn-ctl with posix_spawn, gathers its two output streams through pipes and gives it
// directories and a bundle of its own. A test makes a CtlEnvironment, hands env() to runCtl() as
// the child's whole environment and checks the CtlRun it gets back. store() and keychain() open
// the same directories from the test's side, to seed them before a run or to read what the tool
// left. The environment object has to live as long as the runs that use its paths.
inline const std::string kAppGroup = "group.test.ctl";
inline const std::string kKeychainGroup = "com.sarnvpn.test.keychain";

struct CtlRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string output;  // standard output and standard error, in the order they came
  std::string out, err;  // each stream alone
};

// Runs the tool with exactly this environment; kills it after `bound`.
inline CtlRun runCtl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           std::chrono::milliseconds bound = 30s) {
  int outFds[2], errFds[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on 1 and 2
  // lose the flag and stay open.
  if (::pipe2(outFds, O_CLOEXEC) != 0) return {};
  if (::pipe2(errFds, O_CLOEXEC) != 0) {
    ::close(outFds[0]);
    ::close(outFds[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
  std::vector<std::string> argStore{SARNVPN_CTL};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into argStore, which must be full by now: a later push_back could move the
  // strings. For {"-v", "cid"} argv becomes the tool's path, -v, cid and a null.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, SARNVPN_CTL, &actions, nullptr, argv.data(), envp.data());
  // The write ends are closed right after the spawn, because a read reports end of file only when
  // no writer is left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFds[1]);
  ::close(errFds[1]);
  CtlRun run;
  if (rc != 0) {
    ::close(outFds[0]);
    ::close(errFds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  std::string* streams[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole run, so steady output does not extend it. The child is not
    // reaped yet, so pid still names it, and a child killed here keeps status -1.
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and closes that stream.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it
        continue;
      }
      streams[i]->append(buf, static_cast<std::size_t>(n));
      run.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) run.status = WEXITSTATUS(st);
  return run;
}

// A bundle property list, a shared root and a home of the test's own.
class CtlEnvironment {
 public:
  explicit CtlEnvironment(std::map<std::string, std::string> brandKeys = {}) {
    std::map<std::string, std::string> keys = {{"BrandID", "ctltest"},
                                               {"BrandDisplayName", "Ctl Test"},
                                               {"BrandAppGroup", kAppGroup},
                                               {"BrandTunnelBundleID", "com.sarnvpn.test.tunnel"},
                                               {"BrandKeychainGroup", kKeychainGroup}};
    // A caller's key replaces the default of the same name or adds a new one. Values go into the
    // XML unescaped, so they must not hold & or <.
    for (auto& [k, v] : brandKeys) keys[k] = v;
    std::ofstream plist(dir_ / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : keys) plist << "  <key>" << k << "</key><string>" << v << "</string>\n";
    plist << "</dict>\n</plist>\n";
    std::filesystem::create_directories(dir_ / "home");
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
            {"SARNVPN_INFO_PLIST", (dir_ / "Info.plist").string()},
            {"SARNVPN_SHARED_ROOT", (dir_ / "shared").string()}};
  }
  std::unique_ptr<kit::SharedDefaults> store() const {
    // Opens the default group only; an environment given another BrandAppGroup needs a store
    // opened on that group's folder, as TunneldBed does.
    return kit::SharedDefaults::create(dir_ / "shared" / kAppGroup, kAppGroup);
  }
  // The keychain folder sarnvpn-ctl uses when no Secret Service runs.
  platform::linux_impl::SecretFileStore keychain() const {
    return platform::linux_impl::SecretFileStore({.directory = dir_ / "home" / "data" / kKeychainGroup});
  }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  TempDir dir_{"sarn-ctl"};
};

}  // namespace sarn::app
