// Network namespaces, child processes and shell commands for the root-only tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace wgtcp::test {

using namespace std::chrono_literals;

inline bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// A network namespace that exists for the test's lifetime only.
struct Netns {
  std::string name;
  bool ok = false;
  explicit Netns(std::string n) : name(std::move(n)) { ok = sh("ip netns add " + name) == 0 && sh("ip -n " + name + " link set lo up") == 0; }
  ~Netns() {
    if (ok) sh("ip netns del " + name);
  }
};

// Runs the current thread inside a namespace until destroyed (sockets made meanwhile stay there).
struct NetnsEnter {
  int self = -1;
  bool ok = false;
  explicit NetnsEnter(const std::string& name) {
    self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok = self >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~NetnsEnter() {
    if (self >= 0) {
      setns(self, CLONE_NEWNET);
      close(self);
    }
  }
};

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
    }
  }
};

}  // namespace wgtcp::test
