/*
 * Runs the nft variants of the iptables save and restore tools as child processes, and works out
 * from a saved table how to remove a set of chains. removeChains() ties it together: saveRules()
 * takes the text, removalScript() turns it into commands, restoreRules() feeds them back. The
 * functions in between work on text alone. Calls share no state, and functions that return an
 * error string use an empty one for success.
 */
#include <platform/linux/iptables.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <runtime/errno_text.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/fd_io.hpp>
#include <runtime/retry_eintr.hpp>

extern char** environ;

namespace sarn::platform::linux_impl {
namespace {

// A run succeeded when status is 0 and failure is empty; callers check both.
struct ProgramRun {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out;
  std::string err;
  std::string failure;  // why it could not run
};

// Runs `argv` with `input` on its standard input and collects both outputs (at most 64 MiB each).
ProgramRun runProgram(const std::vector<std::string>& argv, std::string_view input) {
  ProgramRun run;
  // The input goes through a memory file, not a pipe: the program may leave without reading it.
  UniqueFd inRead(::memfd_create("input", MFD_CLOEXEC));
  // The comma expression stores the reason and then returns run, whose status is still -1.
  if (!inRead) return run.failure = errnoText(errno), run;
  if (const int error = sarn::rt::writeAll(inRead.get(), input)) return run.failure = errnoText(error), run;
  // The child's standard input shares this file offset, which the write left at the end; without
  // the rewind it would read nothing.
  if (::lseek(inRead.get(), 0, SEEK_SET) != 0) return run.failure = errnoText(errno), run;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the started program; the dup2 copies on 0, 1 and 2
  // lose that flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return run.failure = errnoText(errno), run;
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return run.failure = errnoText(errno), run;
  UniqueFd errRead(err[0]), errWrite(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions whatever the daemon has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A fixed environment: nothing the daemon inherited steers the program.
  std::array<char*, 3> env{const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t pid = -1;
  // posix_spawn() returns the error number instead of setting errno, and takes args[0] as a path
  // without searching PATH.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return run.failure = argv[0] + ": " + errnoText(spawned), run;
  // The parent must close its write ends, or the reads below would never see end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  constexpr std::size_t kMaxOutput = 64u << 20;
  char buffer[65536];
  // Both pipes are read in one loop: reading them one after the other could hang once the child
  // fills the pipe nobody reads.
  while (outRead || errRead) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    if (sarn::rt::retryEintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up shows in revents without being asked for, so a side with no more data still gets
      // the read that returns 0 and closes it.
      if (!fds[i].revents) continue;
      UniqueFd& fd = i == 0 ? outRead : errRead;
      std::string& sink = i == 0 ? run.out : run.err;
      const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
      if (n > 0) {
        // Past the limit, output is still read but dropped, so the child does not block on a full
        // pipe. The size is tested before appending, so the last chunk can pass the limit by up to
        // 65535 bytes.
        if (sink.size() < kMaxOutput) sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        fd.reset();
      }
    }
  }
  int status = 0;
  sarn::rt::retryEintr([&] { return ::waitpid(pid, &status, 0); });
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  else run.failure = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  return run;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Picks the most telling text: the reason the run failed, then standard error, then standard
// output. A silent exit with status 2 gives "exit status 2".
std::string describeFailure(const ProgramRun& run) {
  if (!run.failure.empty()) return run.failure;
  std::string text = trimmed(run.err.empty() ? run.out : run.err);
  if (text.empty()) text = "exit status " + std::to_string(run.status);
  return text;
}

}  // namespace

// Family v6 with tool "save" looks for ip6tables-nft-save and returns the first executable match,
// or nullopt when no directory has one.
std::optional<std::string> iptablesProgram(IpFamily family, std::string_view tool) {
  const std::string name = std::string(family == IpFamily::v4 ? "iptables" : "ip6tables") + "-nft-" + std::string(tool);
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::string restoreRules(IpFamily family, std::string_view script) {
  const auto program = iptablesProgram(family, "restore");
  if (!program) return std::string(family == IpFamily::v4 ? "iptables" : "ip6tables") + "-nft-restore is not installed";
  // Without --noflush the restore would first empty the tables named in the script, including
  // rules that belong to others.
  const auto run = runProgram({*program, "--noflush"}, script);
  if (run.status == 0 && run.failure.empty()) return {};
  return describeFailure(run);
}

// error is written just on failure, together with a nullopt; an empty string in the result is
// still a successful save.
std::optional<std::string> saveRules(IpFamily family, std::string_view table, std::string& error) {
  const auto program = iptablesProgram(family, "save");
  if (!program) {
    error = std::string(family == IpFamily::v4 ? "iptables" : "ip6tables") + "-nft-save is not installed";
    return std::nullopt;
  }
  auto run = runProgram({*program, "-t", std::string(table)}, {});
  if (run.status != 0 || !run.failure.empty()) {
    error = describeFailure(run);
    return std::nullopt;
  }
  return std::move(run.out);
}

namespace {

// Calls `onChain` for each chain declared in `table` and `onRule` for each of its "-A" lines.
template <typename OnChain, typename OnRule>
void walkTable(std::string_view saved, std::string_view table, OnChain onChain, OnRule onRule) {
  // A "*name" line opens a table, and lines count until the next one opens. The views handed to
  // the callbacks point into saved, so they last no longer than that text.
  bool inTable = false;
  while (!saved.empty()) {
    // A last line without a newline makes find() return npos; both min() calls keep the cut within
    // the text.
    const auto end = std::min(saved.find('\n'), saved.size());
    std::string_view line = saved.substr(0, end);
    saved.remove_prefix(std::min(end + 1, saved.size()));
    if (line.starts_with("*")) {
      inTable = line.substr(1) == table;
    } else if (!inTable) {
      continue;
    } else if (line.starts_with(":")) {
      // For ":INPUT ACCEPT [0:0]" the space is at 6, so five characters from 1 give "INPUT".
      onChain(line.substr(1, line.find(' ') - 1));
    } else if (line.starts_with("-A ")) {
      onRule(line);
    }
  }
}

}  // namespace

// Builds "-D" lines from the saved "-A" lines. With chain X in the list, "-A INPUT -j X" becomes
// "-D INPUT -j X", while "-A X -j ACCEPT" is passed over. The rest of the rule is kept word for
// word, because a deletion has to match the whole rule.
std::vector<std::string> jumpDeletions(std::string_view saved, std::string_view table, const std::vector<std::string>& chains) {
  auto isOurs = [&](std::string_view name) { return std::find(chains.begin(), chains.end(), name) != chains.end(); };
  std::vector<std::string> deletions;
  walkTable(saved, table, [](std::string_view) {}, [&](std::string_view line) {
    // Rules inside our chains go with the chain; rules elsewhere that jump to one are deleted.
    const auto chainEnd = line.find(' ', 3);
    if (isOurs(line.substr(3, chainEnd - 3))) return;
    const auto jump = line.find(" -j ");
    if (jump == std::string_view::npos) return;
    std::string_view target = line.substr(jump + 4);
    target = target.substr(0, target.find(' '));
    if (isOurs(target)) deletions.push_back("-D " + std::string(line.substr(3)));
  });
  return deletions;
}

// Reports which of the wanted chains exist, in saved order, so removalScript() does not flush or
// delete a missing one.
std::vector<std::string> declaredChains(std::string_view saved, std::string_view table, const std::vector<std::string>& chains) {
  std::vector<std::string> present;
  walkTable(saved, table, [&](std::string_view name) {
    if (std::find(chains.begin(), chains.end(), name) != chains.end()) present.emplace_back(name);
  }, [](std::string_view) {});
  return present;
}

// The order matters: a chain can be deleted only when it is empty and nothing jumps to it. Outside
// jumps go first, then all chains are flushed, and only then deleted, since the chains may jump to
// one another. An empty result means there is nothing to remove.
std::string removalScript(std::string_view saved, std::string_view table, const std::vector<std::string>& chains) {
  const auto deletions = jumpDeletions(saved, table, chains);
  const auto present = declaredChains(saved, table, chains);
  if (deletions.empty() && present.empty()) return {};
  std::string script = "*" + std::string(table) + "\n";
  for (const auto& d : deletions) script += d + "\n";
  for (const auto& c : present) script += "-F " + c + "\n";
  for (const auto& c : present) script += "-X " + c + "\n";
  script += "COMMIT\n";
  return script;
}

std::string removeChains(IpFamily family, std::string_view table, const std::vector<std::string>& chains) {
  std::string error;
  const auto saved = saveRules(family, table, error);
  if (!saved) return error;
  const auto script = removalScript(*saved, table, chains);
  // Finding nothing to remove counts as success, so a repeated removal does no harm and starts no
  // restore.
  if (script.empty()) return {};
  return restoreRules(family, script);
}

}  // namespace sarn::platform::linux_impl
