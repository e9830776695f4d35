// A wide-area link in user space: forwards every Ethernet frame between two interfaces (one thread
// per direction) through a bottleneck of a given rate, a fixed one-way delay, optional random loss
// and a tail-drop queue limit. The kernel of the benchmark machine has no netem, and a relay of our
// own also counts what it did: every frame that arrived is either forwarded or counted under the
// reason it was dropped, and the kernel's own receive-queue drops are read back, so a run proves it
// lost nothing it was not told to.
//
//   sarn-delay-line --a IF --b IF --rate-mbit N --delay-ms MS [--loss FRACTION]
//                   [--queue-kib N] [--seed N]
// SIGUSR1 prints one line of counters per direction; SIGTERM/SIGINT print them and end.
//
// Frames are read with their virtio-net header and sent on with it: a veth's checksum offload leaves
// the transport checksum to the receiver, and the header carries that duty across.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

constexpr std::size_t kBatch = 64;
// struct virtio_net_hdr: its C++-hostile header is left out.
constexpr std::size_t kVnetHeader = 10;
constexpr std::size_t kFrameMax = 65536 + kVnetHeader;

std::atomic<bool> g_stop{false};
std::atomic<int> g_report{0};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "delay line: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int open_port(const std::string& ifname) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) die("socket");
  int on = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0) die("PACKET_VNET_HDR");
  // Frames this relay sends out of a port are not read back from it.
  if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) < 0) die("PACKET_IGNORE_OUTGOING");
  // Room for bursts while a thread sleeps toward the next release; what still overflows is counted.
  int buf = 64 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  if (addr.sll_ifindex == 0) die(("no interface " + ifname).c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  return fd;
}

struct Settings {
  double rate_bps = 1e9;
  std::int64_t delay_ns = 50'000'000 / 2;
  double loss = 0;
  std::size_t queue_bytes = 16 << 20;
  std::uint64_t seed = 1;
};

struct Counters {
  std::uint64_t frames_in = 0, bytes_in = 0, frames_out = 0, lost = 0, queue_full = 0, send_failed = 0,
                kernel_dropped = 0, max_queue = 0;
};

struct Frame {
  std::int64_t release;
  std::vector<std::uint8_t> bytes;
};

class Direction {
 public:
  Direction(std::string name, int in, int out, const Settings& s, std::uint64_t seed)
      : name_(std::move(name)), in_(in), out_(out), s_(s), rng_(seed) {}

  void run() {
    std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(kFrameMax));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<std::vector<std::uint8_t>> spare;
    std::bernoulli_distribution drop(s_.loss);
    std::int64_t last_departure = 0;
    while (!g_stop.load()) {
      send_due(spare);
      std::int64_t wait = 100'000'000;
      if (!queue_.empty()) wait = std::max<std::int64_t>(0, queue_.front().release - now_ns());
      pollfd p{in_, POLLIN, 0};
      const timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
      for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(in_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        const std::int64_t now = now_ns();
        std::lock_guard lock(mu_);
        for (int i = 0; i < got; ++i) {
          const std::size_t len = msgs[i].msg_len;
          const std::size_t wire = len > kVnetHeader ? len - kVnetHeader : 0;
          ++c_.frames_in;
          c_.bytes_in += wire;
          if (s_.loss > 0 && drop(rng_)) {
            ++c_.lost;
            continue;
          }
          // The bottleneck: each frame leaves after those before it, at the link's rate; what waits
          // for it is the queue, limited in bytes like a router's.
          const std::int64_t start = std::max(now, last_departure);
          const auto queued = static_cast<std::uint64_t>(static_cast<double>(start - now) * s_.rate_bps / 8e9);
          if (queued + wire > s_.queue_bytes) {
            ++c_.queue_full;
            continue;
          }
          c_.max_queue = std::max<std::uint64_t>(c_.max_queue, queued + wire);
          last_departure = start + static_cast<std::int64_t>(static_cast<double>(wire) * 8e9 / s_.rate_bps);
          std::vector<std::uint8_t> copy;
          if (!spare.empty()) {
            copy = std::move(spare.back());
            spare.pop_back();
          }
          copy.assign(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(len));
          queue_.push_back(Frame{last_departure + s_.delay_ns, std::move(copy)});
        }
        if (static_cast<std::size_t>(got) < kBatch) break;
      }
    }
  }

  void report() {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    std::lock_guard lock(mu_);
    // The kernel's figure counts since the last read.
    if (::getsockopt(in_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) c_.kernel_dropped += st.tp_drops;
    std::printf(
        "%s frames_in=%llu bytes_in=%llu forwarded=%llu lost=%llu queue_full=%llu kernel_dropped=%llu "
        "send_failed=%llu waiting=%zu max_queue_bytes=%llu\n",
        name_.c_str(), ull(c_.frames_in), ull(c_.bytes_in), ull(c_.frames_out), ull(c_.lost), ull(c_.queue_full),
        ull(c_.kernel_dropped), ull(c_.send_failed), queue_.size(), ull(c_.max_queue));
    std::fflush(stdout);
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return v; }

  void send_due(std::vector<std::vector<std::uint8_t>>& spare) {
    const std::int64_t now = now_ns();
    std::lock_guard lock(mu_);
    while (!queue_.empty() && queue_.front().release <= now) {
      auto& f = queue_.front();
      // A full device queue is waited out rather than turned into a loss nobody asked for.
      for (;;) {
        if (::send(out_, f.bytes.data(), f.bytes.size(), 0) >= 0) {
          ++c_.frames_out;
          break;
        }
        if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
        ++c_.send_failed;
        break;
      }
      if (spare.size() < 4096) spare.push_back(std::move(f.bytes));
      queue_.pop_front();
    }
  }

  const std::string name_;
  const int in_, out_;
  const Settings s_;
  std::mt19937_64 rng_;
  std::mutex mu_;  // the counters and queue, shared with report()
  Counters c_;
  std::deque<Frame> queue_;
};

void on_signal(int sig) {
  if (sig == SIGUSR1)
    g_report.fetch_add(1);
  else
    g_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  std::string a, b;
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--a") a = v;
    else if (k == "--b") b = v;
    else if (k == "--rate-mbit") s.rate_bps = std::atof(v) * 1e6;
    else if (k == "--delay-ms") s.delay_ns = static_cast<std::int64_t>(std::atof(v) * 1e6);
    else if (k == "--loss") s.loss = std::atof(v);
    else if (k == "--queue-kib") s.queue_bytes = static_cast<std::size_t>(std::atoll(v)) * 1024;
    else if (k == "--seed") s.seed = std::strtoull(v, nullptr, 10);
    else {
      std::fprintf(stderr, "delay line: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (a.empty() || b.empty() || s.rate_bps <= 0) {
    std::fprintf(stderr, "usage: %s --a IF --b IF --rate-mbit N --delay-ms MS [--loss F] [--queue-kib N]\n", argv[0]);
    return 2;
  }
  // Sleeps toward a frame's release end on time, not up to the default 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  for (int sig : {SIGUSR1, SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);

  const int fa = open_port(a), fb = open_port(b);
  Direction ab(a + ">" + b, fa, fb, s, s.seed), ba(b + ">" + a, fb, fa, s, s.seed + 1);
  std::thread t1([&] { ab.run(); }), t2([&] { ba.run(); });
  std::printf("ready\n");
  std::fflush(stdout);
  int reported = 0;
  while (!g_stop.load()) {
    ::usleep(20'000);
    if (g_report.load() != reported) {
      reported = g_report.load();
      ab.report();
      ba.report();
    }
  }
  t1.join();
  t2.join();
  ab.report();
  ba.report();
  return 0;
}
