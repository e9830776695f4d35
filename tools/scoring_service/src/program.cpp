#include "scoring_service/program.hpp"

#include <platform/testing/test_certificates.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sarn::scoring::program {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const auto piece = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool Common::take(const std::string& arg, const std::function<std::string()>& next, Options& server) {
  if (arg == "--listen") {
    const std::string v = next();
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen needs ADDR:PORT");
    server.address = v.substr(0, colon);
    const unsigned long port = std::stoul(v.substr(colon + 1));
    if (port > 65535) throw std::invalid_argument("port out of range");
    server.port = static_cast<std::uint16_t>(port);
    return true;
  }
  if (arg == "--https") {
    names = splitList(next());
    if (names.empty()) throw std::invalid_argument("--https needs names");
    return true;
  }
  if (arg == "--cert-dir") {
    certDir = next();
    return true;
  }
  return false;
}

int serve(const char* name, const Common& common, Options server, const std::function<ScoringService&(const Options&)>& start,
          const std::function<std::string(const RecordedRequest&)>& line) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  try {
    if (!common.names.empty()) {
      const auto certs = platform::testing::TestCertificates::make(common.certDir, common.names);
      server.tls = Options::Tls{certs.certFile, certs.keyFile};
      std::printf("ca %s\n", certs.caFile.c_str());
    }
    ScoringService& service = start(server);
    std::printf("listening %s:%u\n", server.address.c_str(), service.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&service, &done, &line] {
      std::size_t shown = 0;
      while (!done) {
        service.waitRequests(shown + 1, std::chrono::hours(1));
        const auto all = service.requests();
        for (; shown < all.size(); ++shown) std::printf("%s\n", line(all[shown]).c_str());
        std::fflush(stdout);
      }
    });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    service.stop();
    printer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
  return 0;
}

Child::Child(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  fd_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) terminate();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) const {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return text;
    text += c;
  }
}

int Child::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return status;
}

}  // namespace sarn::scoring::program
