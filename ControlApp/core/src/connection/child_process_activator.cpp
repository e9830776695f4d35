/*
 * Runs the tunnel daemon as a child process and tells delegates when it is ready. submit() reuses
 * a daemon that already accepts connections or has reported ready, joins a launch still in
 * progress, or spawns a new process with its own notification socket. A watcher thread for each
 * launch polls a cancel event, the process's pidfd and that socket, and posts what it sees to the
 * main queue, where the flags and waiters in Launch are changed. Both the watcher and reap() can
 * collect the exit status, so either may find that the other came first.
 */
#include <sarnvpn/connection/child_process_activator.hpp>

#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

extern char** environ;

namespace sarn::app {
namespace {

constexpr const char* kActivatorLog = "sarnvpn";

// A pidfd polls as readable once the process has ended, which lets the watcher wait for the exit
// and the socket in one poll. Returns -1 with errno set on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Takes a status in wait() encoding: 0x0300 reads as exit status 3, and a plain 9 as stopped by
// signal 9.
std::string exitText(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return program + " was stopped by signal " + std::to_string(WTERMSIG(status));
  return program + " exited with status " + std::to_string(WEXITSTATUS(status));
}

// A plain connect is the whole test: nothing is sent, and the socket closes again on return. A
// path that does not fit sun_path with its closing zero counts as not connecting.
bool connects(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether a notification datagram from `pid` says READY=1.
bool readReady(int fd, pid_t pid) {
  char data[4096];
  // The control buffer is read through cmsghdr pointers, so it needs that type's alignment and not
  // just that of char.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred)))
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
  // Only the daemon itself may say it is ready.
  if (!cred || cred->pid != pid) return false;
  std::string_view text(data, static_cast<std::size_t>(n));
  // The message is a list of lines and a whole line must match: "STATUS=up\nREADY=1" is ready on
  // its second line, while "READY=10" is not.
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (text.substr(0, end) == "READY=1") return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// One attempt to start the daemon. The activator holds it by shared_ptr; the watcher has only a
// weak_ptr and locks it in main queue callbacks, so the thread never ends up destroying the Launch
// and joining itself.
struct ChildProcessActivator::Launch {
  std::string program;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd notify;
  UniqueFd cancel{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::filesystem::path notifyDir;
  std::thread watcher;

  // Main queue only.
  bool ready = false;
  bool settled = false;  // ready, failed or gone: the waiters have their answer
  bool exited = false;
  std::vector<std::pair<ActivationDelegate::RequestId, ActivationDelegate*>> waiters;

  // The watcher polls raw descriptor numbers owned by this object, so it must be joined before the
  // members close them.
  ~Launch() {
    stopWatching();
    std::error_code ec;
    if (!notifyDir.empty()) std::filesystem::remove_all(notifyDir, ec);
  }
  // Nobody reads the eventfd, so once written it stays readable and the watcher sees it whenever
  // it next polls. A second call is harmless, because the thread is then no longer joinable.
  void stopWatching() {
    const std::uint64_t one = 1;
    if (cancel) [[maybe_unused]] auto n = ::write(cancel.get(), &one, sizeof one);
    if (watcher.joinable()) watcher.join();
  }
};

ChildProcessActivator::ChildProcessActivator(MainQueue& queue, Options options)
    : queue_(queue), options_(std::move(options)) {}

ChildProcessActivator::~ChildProcessActivator() {
  // Answers already posted lock a weak alive_ before they touch a delegate, so dropping it first
  // turns them into no-ops.
  alive_.reset();
  if (!launch_) return;
  if (options_.stopWithActivator && launch_->pidfd) {
    ::kill(launch_->pid, SIGTERM);
    pollfd p{launch_->pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(options_.stopTimeout.count())) <= 0) ::kill(launch_->pid, SIGKILL);
  }
  // The watcher is joined before the waitpid below, so the two do not wait for the same child at
  // once.
  launch_->stopWatching();
  // Reaped here unless the watcher did; a daemon left running outlives this process.
  if (options_.stopWithActivator) ::waitpid(launch_->pid, nullptr, 0);
}

// Polls for the exit first, so a daemon that has ended is not reported even if the watcher's
// message is still queued.
std::optional<pid_t> ChildProcessActivator::pid() {
  reap();
  if (!launch_ || launch_->exited) return std::nullopt;
  return launch_->pid;
}

void ChildProcessActivator::reap() {
  if (!launch_ || launch_->exited) return;
  // With WNOHANG, waitid also returns 0 when the child is still running. A zeroed si_pid is what
  // tells that case from a real exit.
  siginfo_t info{};
  const int rc = ::waitid(P_PIDFD, static_cast<id_t>(launch_->pidfd.get()), &info, WEXITED | WNOHANG);
  // ECHILD: the watcher reaped it already.
  if ((rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD)) launch_->exited = true;
}

void ChildProcessActivator::submit(ActivationDelegate::RequestId request, ActivationDelegate& delegate) {
  // Answers are posted and not called directly, so a delegate is not re-entered from inside its
  // own submit() call. The delegate is kept as a bare pointer and must live until its answer has
  // run.
  auto answer = [this, request, &delegate](std::function<void(ActivationDelegate&, ActivationDelegate::RequestId)> f) {
    queue_.post([alive = std::weak_ptr<int>(alive_), d = &delegate, request, f = std::move(f)] {
      if (alive.lock()) f(*d, request);
    });
  };
  const auto finish = [](ActivationDelegate& d, ActivationDelegate::RequestId id) {
    d.requestDidFinish(id, ActivationDelegate::Result::completed);
  };
  // A daemon that accepts connections will do, whoever started it; nothing is launched and launch_
  // stays as it is.
  if (options_.socketPath && connects(*options_.socketPath)) return answer(finish);
  reap();
  if (launch_ && !launch_->exited) {
    if (launch_->ready) return answer(finish);
    // Still starting: the request waits with the others, and one event from the watcher answers
    // them together.
    if (!launch_->settled) {
      launch_->waiters.emplace_back(request, &delegate);
      return;
    }
  }
  if (options_.argv.empty()) {
    return answer([](ActivationDelegate& d, auto id) { d.requestDidFail(id, "No tunnel daemon is configured."); });
  }

  // Kept local until the watcher runs. On a failure return launch_ is unchanged, and the
  // destructor of this Launch closes the descriptors and removes the directory.
  auto launch = std::make_shared<Launch>();
  launch->program = options_.argv.front();
  launch->waiters.emplace_back(request, &delegate);
  auto failNow = [&](std::string why) {
    SARN_LOG_WARN(kActivatorLog, "cannot start {}: {}", launch->program, why);
    answer([why](ActivationDelegate& d, auto id) { d.requestDidFail(id, why); });
  };

  // The notification socket, in a directory of its own.
  std::string dir = (std::filesystem::temp_directory_path() / "sarn-notify.XXXXXX").string();
  // mkdtemp replaces the X's in place, so dir holds the real name afterwards. The directory has
  // mode 0700, which keeps other users from reaching the socket.
  if (!::mkdtemp(dir.data())) return failNow(std::string("no temporary directory: ") + std::strerror(errno));
  launch->notifyDir = dir;
  const std::string socketPath = dir + "/notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes: a path of 107 still leaves room for the closing zero, and one
  // of 108 is refused.
  if (socketPath.size() >= sizeof addr.sun_path) return failNow("the temporary directory's path is too long");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  launch->notify.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram. Without them
  // readReady() would reject them all and the launch would time out.
  const int on = 1;
  if (!launch->notify || ::bind(launch->notify.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(launch->notify.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return failNow(std::string("no notification socket: ") + std::strerror(errno));

  std::vector<std::string> env;
  // An inherited NOTIFY_SOCKET belongs to whatever supervises this process, and the daemon must
  // report here instead. The 14 is the length of the name with its equals sign.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  env.insert(env.end(), options_.environment.begin(), options_.environment.end());
  env.push_back("NOTIFY_SOCKET=" + socketPath);
  // These pointers lead into the strings of env and args, so they are gathered only after the last
  // string is added; a growing vector would move short strings and leave the pointers dangling.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own (a terminal's Ctrl-C is not the daemon's), default signal handling and
  // no signal blocked, whatever this process does with them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard error follows standard output into the same file, opened for appending. With no
  // output set, the daemon inherits both from this process.
  if (options_.output) {
    posix_spawn_file_actions_addopen(&actions, 1, options_.output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The program is taken as a path; PATH is not searched.
  const int rc = ::posix_spawn(&launch->pid, launch->program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT || rc == EACCES) {
    // What is missing, in words; the system's text stays in the log.
    SARN_LOG_WARN(kActivatorLog, "cannot start {}: {}", launch->program, std::strerror(rc));
    const std::string text = "The tunnel daemon is not installed: " + launch->program +
                             (rc == ENOENT ? " does not exist." : " cannot be run.");
    return answer([text](ActivationDelegate& d, auto id) { d.requestDidFail(id, text); });
  }
  if (rc != 0) return failNow(std::strerror(rc));
  // The child has not been waited for yet, so its pid cannot have been reused and the pidfd refers
  // to the right process.
  launch->pidfd.reset(pidfdOpen(launch->pid));
  if (!launch->pidfd) {
    ::kill(launch->pid, SIGKILL);
    ::waitpid(launch->pid, nullptr, 0);
    return failNow(std::string("cannot watch the process: ") + std::strerror(errno));
  }
  SARN_LOG_INFO(kActivatorLog, "started {} (pid {})", launch->program, launch->pid);

  // Watches readiness and the exit; answers go through the main queue.
  launch->watcher = std::thread([this, weak = std::weak_ptr<Launch>(launch), alive = std::weak_ptr<int>(alive_),
                                 pid = launch->pid, pidfd = launch->pidfd.get(), notify = launch->notify.get(),
                                 cancel = launch->cancel.get(), limit = options_.readyTimeout, program = launch->program] {
    enum class Event { ready, exited, late };
    auto post = [&](Event e, std::string why) {
      // Runs on the main queue. An exit is recorded even after the launch has settled, but only
      // the first event to settle it answers the waiters.
      queue_.post([alive, weak, e, why = std::move(why)] {
        if (!alive.lock()) return;
        auto l = weak.lock();
        if (!l) return;
        if (e == Event::exited) l->exited = true;
        if (l->settled) return;
        l->settled = true;
        l->ready = e == Event::ready;
        // The list is moved out before any delegate is called, so a delegate that submits again
        // cannot change it during the loop.
        auto waiters = std::move(l->waiters);
        l->waiters.clear();
        for (auto& [id, d] : waiters) {
          if (e == Event::ready) d->requestDidFinish(id, ActivationDelegate::Result::completed);
          else d->requestDidFail(id, why);
        }
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ready = false;
    for (;;) {
      pollfd fds[3] = {{cancel, POLLIN, 0}, {pidfd, POLLIN, 0}, {notify, POLLIN, 0}};
      // Before readiness all three descriptors are polled up to the deadline. Afterwards the
      // notification socket is left out and the wait has no limit.
      const int n = ready ? rt::retryEintr([&] { return ::poll(fds, 2, -1); }) : rt::pollUntil(fds, 3, deadline);
      if (n < 0) return;
      if (n == 0) {
        ::kill(pid, SIGTERM);
        const auto ms = limit.count();
        // Whole seconds are shown as such: 5000 gives "5 s", while 1500 gives "1500 ms".
        post(Event::late, program + " was not ready within " +
                              (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s"));
        ready = true;  // nothing more to report; wait for the exit only
        continue;
      }
      // Cancel is looked at before the exit, so a cancelled watcher leaves the child unreaped for
      // the destructor.
      if (fds[0].revents) return;
      // Readiness is handled before the exit: a daemon that reports ready and ends at once still
      // posts ready first, then exited. A datagram from another process changes nothing, and the
      // loop goes on.
      if (!ready && (fds[2].revents & POLLIN) && readReady(notify, pid)) {
        ready = true;
        post(Event::ready, {});
      }
      if (fds[1].revents & POLLIN) {
        siginfo_t info{};
        int status = 0;
        // waitid gives the bare code, so it is shifted to where exitText() expects it: exit code 3
        // becomes 0x0300, while a signal number stays as it is.
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0)
          status = info.si_code == CLD_EXITED ? (info.si_status << 8) : info.si_status;
        post(Event::exited, exitText(program, status) + (ready ? "" : " before it was ready"));
        return;
      }
    }
  });
  launch_ = std::move(launch);
}

}  // namespace sarn::app
