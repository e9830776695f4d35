// Runs a piece of a test as another user in a forked child, for checks of access between the
// root daemons and the app's user. Needs root; call it while the test has no other threads.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace sarn::platform::testing {

inline constexpr uid_t kNobody = 65534;

// The child's exit status: what `body` returns, 125 when the user could not be taken, -1 when the
// child did not exit normally.
inline int runAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sarn::platform::testing
