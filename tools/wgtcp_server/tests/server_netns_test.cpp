// The test server program with a TUN device in a namespace of its own, and wireguard-go as the
// client in a second namespace, its UDP messages carried to the server as records over TCP by a
// relay written for the test. A kernel TCP connection crosses the whole path both ways.
#include "wgtcp/keys.hpp"
#include "wgtcp/record.hpp"
#include "wg_netns.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>
#include <runtime/unique_fd.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace wgtcp;
using namespace wgtcp::test;

namespace {

// A socket belongs for life to the network namespace it was created in, so later bind and connect
// calls on it act there wherever the caller runs. Failure to enter the namespace gives -1, just as
// a failed socket call does.
int fd_in(const std::string& ns, int domain, int type) {
  NetnsEnter in(ns);
  if (!in.ok) return -1;
  return socket(domain, type | SOCK_CLOEXEC, 0);
}

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

using Fd = sarn::UniqueFd;

// UDP datagrams from wireguard-go <-> records on one TCP carrier to the server.
struct Relay {
  // Borrowed, not owned: run_case declares the descriptors before the relay, so they are closed
  // only after the relay's thread has been joined.
  int udp, tcp;
  std::atomic<bool> stop{false};
  // Messages passed on in each direction. The relay's thread counts and the test reads while it is
  // still running, hence the atomics.
  std::atomic<std::uint64_t> up{0}, down{0};
  std::thread thread;
  Relay(int u, int t) : udp(u), tcp(t) {
    thread = std::thread([this] { run(); });
  }
  // The loop looks at stop at least every 20 ms when idle, so the join is short.
  ~Relay() {
    stop = true;
    thread.join();
  }
  void run() {
    RecordParser parser;
    sockaddr_in peer{};
    bool have_peer = false;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recvfrom cannot cut a
    // datagram short.
    std::vector<std::uint8_t> buf(70000), rec;
    while (!stop) {
      pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // recvfrom overwrites len, so it is set anew each time. It also refreshes peer, so replies
        // follow the latest source address.
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n > 0) {
          have_peer = true;
          rec.clear();
          // An empty optional means success; a datagram that cannot be framed is dropped, as UDP
          // permits.
          if (!record::encode(std::span(buf.data(), std::size_t(n)), rec)) {
            if (send(tcp, rec.data(), rec.size(), MSG_NOSIGNAL) == ssize_t(rec.size())) ++up;
          }
        }
      }
      // POLLHUP is handled as well, so that a closed carrier is read to its end and the thread
      // returns.
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = recv(tcp, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        parser.push(std::span(buf.data(), std::size_t(n)));
        while (auto m = parser.next_message()) {
          // Before the first datagram from wireguard-go there is no address to reply to, and
          // messages from the server are dropped uncounted.
          if (have_peer && sendto(udp, m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) > 0) ++down;
        }
      }
    }
  }
};

// Over TCP the client's datagrams pass the record relay; over UDP wireguard-go talks to the
// server's datagram listener directly.
void run_case(bool via_relay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
  if (!have("wireguard-go") || !have("wg") || !have("ip")) {
    SARN_MISSING_PEER("wireguard-go, wg or ip is not installed");
  }
  // Interface names may have at most 15 characters, which is why the process id is shortened:
  // 1234567 gives 34567t, and wgc34567t has 9. The last letter keeps the two cases apart within
  // one process.
  std::string id = std::to_string(getpid() % 100000) + (via_relay ? "t" : "u");
  Netns srv("wgts-" + id), cli("wgtc-" + id);
  if (!srv.ok || !cli.ok) GTEST_SKIP() << "ip netns is unavailable";
  auto dir = std::filesystem::temp_directory_path() / ("wgts-" + id);
  std::filesystem::create_directories(dir);
  // Removes the directory with the private keys on each return from here on, failed assertions
  // included.
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};

  std::string vs = "vs" + id, vc = "vc" + id, tun = "wst" + id, wgc = "wgc" + id;
  ASSERT_EQ(sh("ip -n " + srv.name + " link add " + vs + " type veth peer name " + vc + " netns " + cli.name), 0);
  ASSERT_EQ(sh("ip -n " + srv.name + " addr add 192.168.210.1/30 dev " + vs), 0);
  ASSERT_EQ(sh("ip -n " + cli.name + " addr add 192.168.210.2/30 dev " + vc), 0);
  ASSERT_EQ(sh("ip -n " + srv.name + " link set " + vs + " up"), 0);
  ASSERT_EQ(sh("ip -n " + cli.name + " link set " + vc + " up"), 0);

  auto server = generate_keypair();
  auto client = generate_keypair();
  auto cfg = dir / "server.toml";
  {
    // The block closes the stream, so the whole configuration is on disk before the server is
    // started.
    std::ofstream f(cfg);
    f << "private_key = \"" << server.private_key << "\"\ntun = \"" << tun << "\"\n"
      << "[[listen]]\naddr = \"192.168.210.1:7443\"\ntransport = \"tcp\"\n"
      << "[[listen]]\naddr = \"192.168.210.1:7444\"\ntransport = \"udp\"\n"
      << "[[peer]]\npublic_key = \"" << client.public_key << "\"\ninner_ip = \"10.66.0.2\"\n";
  }
  chmod(cfg.c_str(), 0600);

  // The server program in its namespace; its standard output tells when it is ready.
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  Child server_proc;
  server_proc.pid = fork();
  if (server_proc.pid == 0) {
    int fd = open(("/run/netns/" + srv.name).c_str(), O_RDONLY);
    // The child moves itself between fork and exec, so the server's sockets and TUN device come
    // into being in srv. Exit code 120 means the namespace could not be entered, 121 that the
    // program could not be run.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    execl(WGTCP_TEST_SERVER_BIN, "wgtcp-test-server", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  // While the parent held a write end, the pipe would never report end of file, and a server that
  // died early would be noticed only through the 5 s timeout.
  close(out_pipe[1]);
  std::string banner;
  {
    // Read byte by byte so that reading stops right after the ready line. The 5 s apply to each
    // byte. If the server exits or stalls, the assertions below fail and show what it had printed.
    char c;
    pollfd pf{out_pipe[0], POLLIN, 0};
    while (banner.find("ready\n") == std::string::npos && poll(&pf, 1, 5000) > 0 && read(out_pipe[0], &c, 1) == 1)
      banner += c;
    close(out_pipe[0]);
  }
  ASSERT_NE(banner.find("listening 192.168.210.1:7443/tcp"), std::string::npos) << banner;
  ASSERT_NE(banner.find("listening 192.168.210.1:7444/udp"), std::string::npos) << banner;
  ASSERT_NE(banner.find("ready"), std::string::npos) << banner;
  // The address can be added only now, as the server program itself creates the TUN device.
  ASSERT_EQ(sh("ip -n " + srv.name + " addr add 10.66.0.1/24 dev " + tun), 0);
  ASSERT_EQ(sh("ip -n " + srv.name + " link set " + tun + " up"), 0);

  // A kernel listener behind the server's TUN address.
  Fd listener{fd_in(srv.name, AF_INET, SOCK_STREAM)};
  auto la = v4("10.66.0.1", 0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&la), sizeof la), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t llen = sizeof la;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&la), &llen);
  std::uint16_t port = ntohs(la.sin_port);

  // The relay: a UDP port for wireguard-go, one TCP carrier to the server.
  Fd udp{fd_in(cli.name, AF_INET, SOCK_DGRAM)}, carrier{fd_in(cli.name, AF_INET, SOCK_STREAM)};
  auto lo = v4("127.0.0.1", 0);
  ASSERT_EQ(bind(udp.get(), reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
  socklen_t ulen = sizeof lo;
  getsockname(udp.get(), reinterpret_cast<sockaddr*>(&lo), &ulen);
  auto sa = v4("192.168.210.1", 7443);
  // Connected in both cases; without the relay this carrier stays idle.
  ASSERT_EQ(connect(carrier.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  std::optional<Relay> relay;
  if (via_relay) relay.emplace(udp.get(), carrier.get());
  std::string endpoint = via_relay ? "127.0.0.1:" + std::to_string(ntohs(lo.sin_port)) : "192.168.210.1:7444";

  // wireguard-go as the client.
  Child wggo;
  wggo.pid = fork();
  if (wggo.pid == 0) {
    int fd = open(("/run/netns/" + cli.name).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
    // With -f wireguard-go stays in the foreground, so the forked process id remains that of the
    // running tunnel.
    execlp("wireguard-go", "wireguard-go", "-f", wgc.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  bool up = false;
  // Waits up to 5 s, 100 times 50 ms, for the control socket through which wg configures the
  // interface.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = std::filesystem::exists("/var/run/wireguard/" + wgc + ".sock");
  }
  ASSERT_TRUE(up) << "wireguard-go did not come up";
  auto key_file = dir / "client.key";
  {
    // The temporary stream is closed at the end of the statement, so the key is written before wg
    // reads the file.
    std::ofstream(key_file) << client.private_key << "\n";
  }
  chmod(key_file.c_str(), 0600);
  std::string ex = "ip netns exec " + cli.name + " ";
  ASSERT_EQ(sh(ex + "wg set " + wgc + " private-key " + key_file.string() + " peer " + server.public_key +
               " endpoint " + endpoint + " allowed-ips 10.66.0.0/24"),
            0);
  ASSERT_EQ(sh("ip -n " + cli.name + " addr add 10.66.0.2/24 dev " + wgc), 0);
  ASSERT_EQ(sh("ip -n " + cli.name + " link set " + wgc + " up"), 0);

  // A kernel TCP connection from the client side to the listener behind the server.
  Fd conn{fd_in(cli.name, AF_INET, SOCK_STREAM)};
  // On Linux the send timeout also limits connect, so a tunnel that passes nothing fails the test
  // after 10 s.
  timeval tv{10, 0};
  setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto da = v4("10.66.0.1", port);
  ASSERT_EQ(connect(conn.get(), reinterpret_cast<sockaddr*>(&da), sizeof da), 0)
      << std::strerror(errno);
  // The kernel completes the connection from the listen backlog, which is why connect can return
  // before accept4 is called on the same thread.
  Fd accepted{accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.get(), 0);
  setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Both are larger than the usual 1420-byte tunnel MTU, so each transfer takes several packets,
  // and TCP has to put them together in order.
  std::string hello(5000, 'h'), world(7000, 'w');
  ASSERT_EQ(send(conn.get(), hello.data(), hello.size(), 0), ssize_t(hello.size()));
  std::string got;
  char buf[4096];
  while (got.size() < hello.size()) {
    ssize_t n = recv(accepted.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  EXPECT_EQ(got, hello);
  ASSERT_EQ(send(accepted.get(), world.data(), world.size(), 0), ssize_t(world.size()));
  got.clear();
  while (got.size() < world.size()) {
    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  EXPECT_EQ(got, world);
  if (relay) {
    // A handshake takes one message each way, so counts above 2 show that data crossed the relay
    // too.
    EXPECT_GT(relay->up.load(), 2u);
    EXPECT_GT(relay->down.load(), 2u);
  }
  std::string hs = sh_out(ex + "wg show " + wgc + " latest-handshakes");
  // wg prints the peer's key, a tab and the time of the last handshake, which is 0 if there was
  // none.
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
}

}  // namespace

TEST(TestServerNetns, WireguardGoClientThroughRecordRelay) { run_case(true); }

TEST(TestServerNetns, WireguardGoClientOverDatagrams) { run_case(false); }
