/*
 * Starts the daemon as a child process and talks to it over its control socket. DaemonRunner binds
 * a datagram socket for the readiness message before it launches the child, so an early message
 * waits in the queue until waitReady reads it. ControlConnection then exchanges JSON frames, each
 * behind a four-byte big-endian length, and matches replies to requests by id. Waits are bounded
 * by a deadline fixed at their beginning, so slow partial data cannot stretch them.
 */
#include "support/daemon_runner.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace sarn::tunnel::testing {
namespace {

// Returns true only when all the bytes have arrived; a timeout, a closed peer and an error all
// give false, and bytes read until then are gone from the stream. A size of 0 succeeds at once.
bool readFull(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a passed deadline has to stop here.
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ControlConnection> ControlConnection::open(const std::filesystem::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path needs room for its terminating zero, so one that fills sun_path completely is refused
  // too.
  if (!fd || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return ControlConnection(std::move(fd));
}

// Sets its own id in the body, replacing one the caller gave. Frames that arrive meanwhile with
// another id or none are dropped, so a later next() will not see them.
std::optional<nlohmann::json> ControlConnection::request(nlohmann::json body, std::chrono::milliseconds limit) {
  const std::int64_t id = nextId_++;
  body["id"] = id;
  const std::string text = body.dump();
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  // The highest byte goes first: a body of 300 bytes is announced as 0, 0, 1, 44.
  const unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the test process.
  if (::send(fd_.get(), header, 4, MSG_NOSIGNAL) != 4 ||
      ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if (frame->contains("id") && (*frame)["id"] == id) return frame;
  }
}

// Header and body share one deadline. A timeout, a closed connection and text that is not JSON
// look the same to the caller.
std::optional<nlohmann::json> ControlConnection::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char header[4];
  if (!readFull(fd_.get(), header, 4, deadline)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  std::string text(length, '\0');
  if (!readFull(fd_.get(), text.data(), length, deadline)) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

DaemonRunner::DaemonRunner(Options options, std::filesystem::path output)
    : notifyPath_(options.stateDirectory.parent_path() / ("notify-" + std::to_string(::getpid()))) {
  ::unlink(notifyPath_.c_str());
  // The unlink before this clears a file left by an earlier process with the same id, since bind
  // refuses an existing path.
  notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, notifyPath_.c_str(), notifyPath_.string().size() + 1);
  (void)::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::chmod(notifyPath_.c_str(), 0666);  // a daemon run as another user may still report

  std::vector<std::string> argv;
  // The wrappers come first: the namespace command, then the prefix, then the program with its own
  // arguments.
  if (options.netns) argv = {"ip", "netns", "exec", *options.netns};
  argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
  argv.push_back(options.program.string());
  argv.push_back("--state-dir");
  argv.push_back(options.stateDirectory.string());
  for (const auto& a : options.extraArguments) argv.push_back(a);
  ChildProcess::Environment env = {{"SARNVPN_SHARED_ROOT", options.sharedRoot.string()},
                                   {"NOTIFY_SOCKET", notifyPath_.string()}};
  for (const auto& e : options.extraEnvironment) {
    // Splits at the first equals sign, so \"A=b=c\" sets A to \"b=c\", and an entry without one
    // becomes a variable with an empty value.
    const auto eq = e.find('=');
    env[e.substr(0, eq)] = eq == std::string::npos ? std::string() : e.substr(eq + 1);
  }
  child_.emplace(argv, ChildProcess::OutputFile{std::move(output)}, env);
}

bool DaemonRunner::waitReady(std::string& why, std::chrono::milliseconds limit) {
  pollfd pfd{notify_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One recv takes one datagram. Messages without READY=1 are passed over, and the wait goes on
  // with the time that is left.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::recv(notify_.get(), buffer, sizeof buffer, 0);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos) return true;
  }
  why = "no READY=1 from the daemon; its output:\n" + child_->output();
  return false;
}

}  // namespace sarn::tunnel::testing
