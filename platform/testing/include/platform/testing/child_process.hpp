// A program run by a test: its standard input to write commands to, its standard output read line
// by line, its standard error kept; or, for a daemon's log, both outputs written to one file. It
// inherits the test's environment with the changes given (a variable mapped to none is removed), or
// starts from an empty one, and is killed when the object goes. A bare program name is looked up
// on PATH.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sarn::platform::testing {

class ChildProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;
  enum class Inherit { environment, nothing };

  ChildProcess(const std::vector<std::string>& args, const Environment& environment = {},
               Inherit inherit = Inherit::environment) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    start(args, environment, inherit, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // Standard output and error both go to `file` (created or emptied); standard input reads nothing.
  struct OutputFile {
    std::filesystem::path file;
  };
  ChildProcess(const std::vector<std::string>& args, OutputFile output, const Environment& environment = {},
               Inherit inherit = Inherit::environment)
      : outputFile_(std::move(output.file)) {
    const int log = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || none < 0) {
      if (log >= 0) ::close(log);
      if (none >= 0) ::close(none);
      throw std::runtime_error("cannot open " + outputFile_.string());
    }
    try {
      start(args, environment, inherit, none, log, log);
    } catch (...) {
      ::close(log);
      ::close(none);
      throw;
    }
    ::close(log);
    ::close(none);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The output file's text so far (a child with an output file).
  std::string output() const {
    std::ifstream in(outputFile_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Whether `text` shows up in the output file within `limit`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::poll(nullptr, 0, 5);  // a file gives no readiness to wait on
    }
  }

  bool writeLine(const std::string& line) {
    const std::string bytes = line + "\n";
    return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The next line of standard output that starts with `prefix` (earlier lines are passed over);
  // none when `limit` passes or the output ends first.
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t nl; (nl = stdout_.find('\n')) != std::string::npos;) {
        std::string line = stdout_.substr(0, nl);
        stdout_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, int(left.count())) <= 0) continue;
      readErr();
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) stdout_.append(buf, std::size_t(n));
      else if (n == 0) return std::nullopt;
    }
  }

  // Standard error so far.
  const std::string& errorOutput() {
    readErr();
    return stderr_;
  }

  // Whether `text` shows up on standard error within `limit`.
  bool waitForError(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      readErr();
      if (stderr_.find(text) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{err_, POLLIN, 0}, {outEnded_ ? -1 : out_, POLLIN, 0}};
      if (::poll(p, 2, int(left.count())) <= 0) continue;
      // Standard output is kept too, so a chatty program never blocks on a full pipe.
      readOut();
      if ((p[0].revents & POLLHUP) && !(p[0].revents & POLLIN)) {
        readErr();
        return stderr_.find(text) != std::string::npos;
      }
    }
  }

  // Sends `sig` and gives the exit status once the process ends within `limit` (128 + the signal
  // when one ended it); none when it still runs.
  std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!status_) ::kill(pid_, sig);
    return waitExit(limit);
  }
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p[2] = {{err_, POLLIN, 0}, {outEnded_ ? -1 : out_, POLLIN, 0}};
      if (::poll(p, 2, 5) > 0) {
        readErr();
        readOut();
      }
    }
    readErr();
    return status_;
  }

 private:
  void start(const std::vector<std::string>& args, const Environment& environment, Inherit inherit, int in, int out,
             int err) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (inherit == Inherit::nothing) ::clearenv();
      for (const auto& [name, value] : environment) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  void readErr() {
    if (err_ < 0) return;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) stderr_.append(buf, std::size_t(n));
  }
  void readOut() {
    if (out_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, std::size_t(n));
    if (n == 0) outEnded_ = true;
  }

  pid_t pid_ = -1;
  std::filesystem::path outputFile_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
  std::optional<int> status_;
  bool outEnded_ = false;
};

}  // namespace sarn::platform::testing
