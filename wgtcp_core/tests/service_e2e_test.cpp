// The service end to end: the project's WireGuard-over-TCP test server with its TUN device in a
// network namespace of the test's own, a web server behind the server's inner address, the
// service started through the C functions inside that namespace, and curl as the SOCKS5 client.
// Killing the server shows the reconnect: the service stays "connected" and serves again once the
// server is back.
#include "wgtcp.h"
#include "wgtcp/keys.hpp"
#include "wgtcp/service.hpp"
#include "wg_netns.hpp"

#include <support/test_peers.hpp>

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>
#include <runtime/log.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/c_string.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unwind.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <fstream>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <thread>

// Every exception raised in this process (a throw, a rethrow, std::rethrow_exception) is counted
// on its way into the unwinder.
namespace {
std::atomic<std::uint64_t> g_throws{0};
template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  static const auto next = next_symbol<_Unwind_Reason_Code (*)(_Unwind_Exception*)>("_Unwind_RaiseException");
  g_throws.fetch_add(1, std::memory_order_relaxed);
  return next(e);
}
extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* e) {
  static const auto next = next_symbol<_Unwind_Reason_Code (*)(_Unwind_Exception*)>("_Unwind_Resume_or_Rethrow");
  g_throws.fetch_add(1, std::memory_order_relaxed);
  return next(e);
}

using namespace wgtcp;
using namespace wgtcp::test;

namespace {

std::string take(char* s) { return sarn::take(s, wgtcp_free_string, "<null>"); }

// A minimal HTTP/1.0 server on a socket made inside the namespace.
struct WebServer {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread thread;
  std::string body;
  bool with_length = true;  // without it the close ends the body, as HTTP/1.0 allows
  bool start(const std::string& ns, const char* ip, std::uint16_t port, std::string text, bool length = true) {
    body = std::move(text);
    with_length = length;
    {
      NetnsEnter in(ns);
      if (!in.ok) return false;
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return false;
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[2048];
        std::string req;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, std::size_t(n));
        }
        const std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" +
                                 (with_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
                                 "\r\n" + body;
        (void)send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ++served;
        close(c);
      }
    });
    return true;
  }
  ~WebServer() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }
};

using sarn::testing::LogCapture;

pid_t start_server(const std::string& ns, const std::filesystem::path& cfg, std::string& banner) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    execl(WGTCP_TEST_SERVER_BIN, "wgtcp-test-server", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  close(out_pipe[1]);
  char c;
  pollfd pf{out_pipe[0], POLLIN, 0};
  while (banner.find("ready\n") == std::string::npos && poll(&pf, 1, 5000) > 0 && read(out_pipe[0], &c, 1) == 1)
    banner += c;
  close(out_pipe[0]);
  return pid;
}

void stop_server(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  pid = -1;
}

// The test server in a namespace of its own with its TUN device addressed, and the service's
// options; skips (with the reason in `skip`) where root, TUN, ip or curl are missing.
struct Testbed {
  std::string id = std::to_string(getpid() % 100000);
  std::string skip;
  bool missing_peer = false;
  std::optional<Netns> ns;
  std::filesystem::path dir;
  std::filesystem::path cfg;
  std::string tun = "wsv" + id;
  KeyPairText server_keys = generate_keypair();
  KeyPairText client_keys = generate_keypair();
  pid_t server = -1;

  Testbed() {
    if (geteuid() != 0) {
      skip = "needs root for network namespaces and TUN devices";
      return;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip = "/dev/net/tun is unavailable";
      return;
    }
    if (!have("ip") || !have("curl")) {
      skip = "ip or curl is not installed";
      missing_peer = true;
      return;
    }
    ns.emplace("wgsvc-" + id);
    if (!ns->ok) {
      skip = "ip netns is unavailable";
      return;
    }
    dir = std::filesystem::temp_directory_path() / ("wgsvc-" + id);
    std::filesystem::create_directories(dir);
    ServiceOptions opts;
    opts.start_limit = std::chrono::seconds(10);
    opts.poll_interval = std::chrono::milliseconds(20);
    opts.loop.first_backoff = std::chrono::milliseconds(100);
    opts.loop.max_backoff = std::chrono::milliseconds(400);
    set_service_options(opts);
    cfg = dir / "server.toml";
    std::ofstream f(cfg);
    f << "private_key = \"" << server_keys.private_key << "\"\ntun = \"" << tun << "\"\n"
      << "[[listen]]\naddr = \"127.0.0.1:7443\"\ntransport = \"tcp\"\n"
      << "[[peer]]\npublic_key = \"" << client_keys.public_key << "\"\ninner_ip = \"10.66.0.2\"\n";
    f.close();
    chmod(cfg.c_str(), 0600);
  }
  ~Testbed() {
    wgtcp_stop();
    stop_server(server);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  const std::string& name() const { return ns->name; }

  void bring_up() {
    std::string banner;
    server = start_server(ns->name, cfg, banner);
    ASSERT_NE(banner.find("ready"), std::string::npos) << banner;
    ASSERT_EQ(sh("ip -n " + ns->name + " addr add 10.66.0.1/24 dev " + tun), 0);
    ASSERT_EQ(sh("ip -n " + ns->name + " link set " + tun + " up"), 0);
  }

  std::string profile() const {
    return R"({"private_key":")" + client_keys.private_key + R"(","peer_public_key":")" + server_keys.public_key +
           R"(","endpoint":"127.0.0.1:7443","address":"10.66.0.2","gateway":"10.66.0.1",)"
           R"("persistent_keepalive":0})";
  }
};

// Brings the bed up; skips the test where it cannot stand (fails it under CI=true where a peer is
// missing). The caller returns when the test is skipped or failed.
void bring_up_or_skip(Testbed& bed) {
  if (bed.missing_peer) {
    SARN_MISSING_PEER(bed.skip);
  }
  if (!bed.skip.empty()) GTEST_SKIP() << bed.skip;
  bed.bring_up();
}

TEST(ServiceEndToEnd, CurlThroughTheFrontReachesAWebServerBehindTheTestServer) {
  Testbed bed;
  if (bed.missing_peer) {
    SARN_MISSING_PEER(bed.skip);
  }
  if (!bed.skip.empty()) GTEST_SKIP() << bed.skip;
  const Netns& ns = *bed.ns;
  LogCapture log;
  auto bring_up = [&](pid_t& pid) {
    bed.bring_up();
    pid = bed.server;
  };
  pid_t& server = bed.server;
  bring_up(server);
  const std::string profile = bed.profile();

  WebServer web;
  ASSERT_TRUE(web.start(ns.name, "10.66.0.1", 8080, "hello through the tunnel\n"));

  {
    // The run time's threads are made here, so every socket of the service lives in the namespace.
    NetnsEnter in(ns.name);
    ASSERT_TRUE(in.ok);
    ASSERT_EQ(take(wgtcp_start(profile.c_str(), 1085)), "ok") << log.dump();
  }
  EXPECT_TRUE(wgtcp_is_running());
  EXPECT_EQ(take(wgtcp_status()), "connected");

  const std::string curl = "ip netns exec " + ns.name +
                           " curl -s --max-time 5 --socks5-hostname 127.0.0.1:1085 http://10.66.0.1:8080/hello 2>&1";
  EXPECT_EQ(sh_out(curl), "hello through the tunnel\n") << log.dump();
  EXPECT_EQ(web.served.load(), 1);

  // The server goes away: the carrier is lost and redialled; the service still reports itself up.
  stop_server(server);
  EXPECT_TRUE(sarn::testing::eventually(
      [&] { return log.any_starting("sarnsocket_wgtcp::carrier | carrier connect failed: "); }))
      << log.dump();
  EXPECT_TRUE(wgtcp_is_running());
  EXPECT_EQ(take(wgtcp_status()), "connected");
  EXPECT_TRUE(log.any_starting("sarnsocket_wgtcp::carrier | carrier connect failed: ")) << log.dump();
  const std::string outage = "ip netns exec " + ns.name +
                             " curl -s --max-time 1 --socks5-hostname 127.0.0.1:1085 http://10.66.0.1:8080/ 2>&1";
  EXPECT_NE(sh_out(outage), "hello through the tunnel\n");

  // Back again: the carrier reconnects with a fresh handshake and requests flow once more.
  bring_up(server);
  std::string again;
  for (int i = 0; i < 10 && again != "hello through the tunnel\n"; ++i) again = sh_out(curl);
  EXPECT_EQ(again, "hello through the tunnel\n") << log.dump();

  wgtcp_stop();
  EXPECT_FALSE(wgtcp_is_running());
  EXPECT_EQ(take(wgtcp_status()), "stopped");
  // The port is closed, also for the server program started after the service (nothing inherited).
  {
    NetnsEnter in(ns.name);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1085);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
  }
}

// Downloads a client of the front cuts short, eight at once and one at a time: the service stays up
// through every cut and carries the next download whole. This process keeps SIGPIPE's default, so a
// write of the service that raised it would end the test.
TEST(ServiceEndToEnd, CutDownloadsLeaveTheServiceServing) {
  Testbed bed;
  LogCapture log;
  bring_up_or_skip(bed);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  std::optional<sarn::bridge::testing::HttpTestServer> web;
  {
    // The server's threads are made here: they stay in the namespace.
    NetnsEnter in(bed.name());
    ASSERT_TRUE(in.ok);
    web.emplace("10.66.0.1", 8090);
    ASSERT_EQ(take(wgtcp_start(bed.profile().c_str(), 1085)), "ok") << log.dump();
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const std::string curl = "ip netns exec " + bed.name() + " curl --socks5-hostname 127.0.0.1:1085";
  constexpr int kCutRounds = 10;
  for (const int streams : {8, 1}) {
    for (int cut = 1; cut <= kCutRounds; ++cut) {
      SCOPED_TRACE(std::to_string(streams) + " stream(s), cut " + std::to_string(cut) + ", seed " + std::to_string(seed));
      sh(sarn::bridge::testing::cut_downloads_command(curl, "http://10.66.0.1:8090/bytes/68719476736", streams, random));
      ASSERT_TRUE(wgtcp_is_running());
      ASSERT_EQ(take(wgtcp_status()), "connected");
      ASSERT_EQ(sh_out(curl + " -s -o /dev/null -m 20 -w '%{size_download}' http://10.66.0.1:8090/bytes/1048576"), "1048576")
          << log.dump();
    }
  }
}

// Reads until the peer closes, at most `limit`; `closed` tells whether the end came.
std::string read_to_end(int fd, bool& closed, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string got;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = n == 0;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The destination's close reaches the client whether it sent greeting, CONNECT and request in one
// segment or waited for each answer.
TEST(ServiceEndToEnd, PipelinedAndStepwiseClientsBothSeeTheDestinationClose) {
  Testbed bed;
  LogCapture log;
  bring_up_or_skip(bed);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  WebServer web;
  const std::string body(20000, 'x');
  ASSERT_TRUE(web.start(bed.name(), "10.66.0.1", 8080, body, false));
  {
    NetnsEnter in(bed.name());
    ASSERT_TRUE(in.ok);
    ASSERT_EQ(take(wgtcp_start(bed.profile().c_str(), 1085)), "ok") << log.dump();
  }
  const std::string greeting("\x05\x01\x00", 3);
  const std::string connect_request("\x05\x01\x00\x01\x0a\x42\x00\x01\x1f\x90", 10);  // 10.66.0.1:8080
  const std::string request = "GET / HTTP/1.0\r\nHost: 10.66.0.1\r\n\r\n";
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "step by step");
    int fd = -1;
    {
      NetnsEnter in(bed.name());
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1085);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string answers;
    if (pipelined) {
      const std::string all = greeting + connect_request + request;
      ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
    } else {
      char reply[10];
      ASSERT_EQ(send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL), 3);
      ASSERT_EQ(recv(fd, reply, 2, MSG_WAITALL), 2);
      answers.append(reply, 2);
      ASSERT_EQ(send(fd, connect_request.data(), connect_request.size(), MSG_NOSIGNAL), 10);
      ASSERT_EQ(recv(fd, reply, 10, MSG_WAITALL), 10);
      answers.append(reply, 10);
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    bool closed = false;
    answers += read_to_end(fd, closed);
    close(fd);
    ASSERT_GE(answers.size(), 12u);
    EXPECT_EQ(answers.substr(0, 4), std::string("\x05\x00\x05\x00", 4));  // method, then success
    EXPECT_TRUE(answers.ends_with("\r\n\r\n" + body)) << answers.size() << " bytes";
    EXPECT_TRUE(closed) << "the destination's close never reached the client" << log.dump();
  }
  EXPECT_EQ(web.served.load(), 2);
}

// The data path carries a large download without a single C++ exception: errors there are values.
TEST(ServiceEndToEnd, A100MiBDownloadThrowsNothingAndArrivesIntact) {
  const std::uint64_t before_probe = g_throws.load();
  std::exception_ptr caught;
  try {
    throw std::runtime_error("probe");
  } catch (const std::runtime_error&) {
    caught = std::current_exception();
  }
  try {
    std::rethrow_exception(caught);
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(g_throws.load(), before_probe + 2) << "the counter does not see every raised exception";

  Testbed bed;
  LogCapture log;
  bring_up_or_skip(bed);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  constexpr std::size_t kSize = std::size_t{100} << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 131 + (i >> 16)) & 0xff);
  WebServer web;
  ASSERT_TRUE(web.start(bed.name(), "10.66.0.1", 8080, body, false));
  {
    NetnsEnter in(bed.name());
    ASSERT_TRUE(in.ok);
    ASSERT_EQ(take(wgtcp_start(bed.profile().c_str(), 1085)), "ok") << log.dump();
  }
  // A first small fetch: the carrier's dial and handshake (with their time limits) are behind us.
  WebServer warm;
  ASSERT_TRUE(warm.start(bed.name(), "10.66.0.1", 8081, "warm\n"));
  EXPECT_EQ(sh_out("ip netns exec " + bed.name() + " curl -s --max-time 10 --socks5-hostname 127.0.0.1:1085 http://10.66.0.1:8081/"),
            "warm\n")
      << log.dump();
  int fd = -1;
  {
    NetnsEnter in(bed.name());
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1085);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const std::uint64_t before = g_throws.load();
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string all = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x0a\x42\x00\x01\x1f\x90", 10) +
                          "GET / HTTP/1.0\r\nHost: 10.66.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  // Method and CONNECT replies, then the HTTP head; the body is compared as it comes.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  const std::size_t preamble = 12 + head.size();
  std::size_t got = 0;
  std::size_t first_bad = std::string::npos;
  std::string start;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<char> buf(1 << 16);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      closed = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n; ++i, ++got) {
      if (got < preamble) {
        start.push_back(buf[static_cast<std::size_t>(i)]);
      } else if (first_bad == std::string::npos && (got - preamble >= kSize || buf[static_cast<std::size_t>(i)] != body[got - preamble])) {
        first_bad = got - preamble;
      }
    }
  }
  close(fd);
  const std::uint64_t thrown = g_throws.load() - before;
  EXPECT_TRUE(closed) << "the download did not end within its limit, " << got << " bytes" << log.dump();
  EXPECT_EQ(start, std::string("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12) + head);
  EXPECT_EQ(got, preamble + kSize);
  EXPECT_EQ(first_bad, std::string::npos) << "the body differs from byte " << first_bad;
  EXPECT_EQ(thrown, 0u) << "C++ exceptions thrown on the data path" << log.dump();
}

}  // namespace
