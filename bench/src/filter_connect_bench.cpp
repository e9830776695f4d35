// What sarn-filterd adds to a TCP connect, against the same connects without a filter in the same
// run, between two network namespaces of the benchmark's own (root):
//   - a warm app: one process connecting again and again (its identity is cached);
//   - a new process per connect (sock_diag, the /proc scan and the identity all done afresh);
//   - 8 threads of one app connecting in parallel, connections per second.
// The filter runs in learn mode, so every flow is decided and recorded. Goals: p50 and p99 at most
// +150 µs (warm) and +1 ms (new process); at least 5,000 connections/s. The same daemon is also
// measured with its queue reader moved to the default scheduling policy, to show what the
// reader's real-time priority gives.
//
//   sarn_filter_connect_bench [rounds-warm] [new-processes] [seconds]
// The same program is the connecting app (as uid 65534, inside the client namespace):
//   sarn_filter_connect_bench --connect N | --connect-once | --spawn K | --rate THREADS SECONDS
#include "support/filterd_world.hpp"

#include <runtime/unique_fd.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using sarn::UniqueFd;
using sarn::filter::testing::FilterWorld;
using Clock = std::chrono::steady_clock;

// One connect to the discard port: its duration in nanoseconds, or -1.
long long connectOnce() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(FilterWorld::kDiscardPort);
  ::inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto start = Clock::now();
  const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // A reset instead of a close: no TIME_WAIT, so ports last through long runs.
  linger abort{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  return rc == 0 ? took : -1;
}

int clientMain(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "--connect-once") {
    std::printf("%lld\n", connectOnce());
    return 0;
  }
  if (mode == "--connect" && argc > 2) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) std::printf("%lld\n", connectOnce());
    return 0;
  }
  if (mode == "--spawn" && argc > 2) {
    // Each connect from a process of its own, started here so that starting costs nothing measured.
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      char* args[] = {argv[0], const_cast<char*>("--connect-once"), nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) != 0) return 1;
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return 0;
  }
  if (mode == "--rate" && argc > 3) {
    const int threads = std::atoi(argv[2]);
    const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
    std::atomic<long long> done{0}, failed{0};
    const auto end = Clock::now() + seconds;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        while (Clock::now() < end) (connectOnce() >= 0 ? done : failed).fetch_add(1);
      });
    for (auto& w : workers) w.join();
    std::printf("%lld %lld\n", done.load(), failed.load());
    return 0;
  }
  return 2;
}

std::vector<long long> numbers(const std::string& text) {
  std::vector<long long> out;
  std::istringstream in(text);
  long long v;
  while (in >> v) out.push_back(v);
  return out;
}

struct Latency {
  double p50us = 0, p99us = 0;
  std::size_t samples = 0, failures = 0;
};

Latency latencyOf(std::vector<long long> ns) {
  Latency l;
  l.failures = static_cast<std::size_t>(std::count(ns.begin(), ns.end(), -1));
  std::erase(ns, -1);
  l.samples = ns.size();
  if (ns.empty()) return l;
  std::sort(ns.begin(), ns.end());
  l.p50us = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  l.p99us = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
  return l;
}

struct Phase {
  Latency warm, fresh;
  double rate = 0;
  long long rateFailures = 0;
  double cpuPerConnectUs = 0;  // the filter's own CPU time per connect
  std::vector<long long> warmNs, freshNs;  // the samples behind `warm` and `fresh`
};

// Two halves of one arm, measured apart, as one.
Phase joined(const Phase& a, const Phase& b) {
  Phase p;
  p.warmNs = a.warmNs;
  p.warmNs.insert(p.warmNs.end(), b.warmNs.begin(), b.warmNs.end());
  p.freshNs = a.freshNs;
  p.freshNs.insert(p.freshNs.end(), b.freshNs.begin(), b.freshNs.end());
  p.warm = latencyOf(p.warmNs);
  p.fresh = latencyOf(p.freshNs);
  p.rate = (a.rate + b.rate) / 2;
  p.rateFailures = a.rateFailures + b.rateFailures;
  p.cpuPerConnectUs = (a.cpuPerConnectUs + b.cpuPerConnectUs) / 2;
  return p;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Phase measure(FilterWorld& world, const std::string& self, int warmRounds, int newProcesses, int seconds, pid_t filter = 0) {
  Phase p;
  const double cpuBefore = filter ? cpuSeconds(filter) : 0;
  // A few connects first, so both phases start from a warm cache and a populated ARP table.
  (void)world.runApp({self, "--connect", "20"});
  p.warmNs = numbers(world.runApp({self, "--connect", std::to_string(warmRounds)}, std::chrono::minutes(5)).out);
  p.freshNs = numbers(world.runApp({self, "--spawn", std::to_string(newProcesses)}, std::chrono::minutes(5)).out);
  p.warm = latencyOf(p.warmNs);
  p.fresh = latencyOf(p.freshNs);
  const auto counts = numbers(world.runApp({self, "--rate", "8", std::to_string(seconds)}, std::chrono::minutes(5)).out);
  if (counts.size() == 2) {
    p.rate = static_cast<double>(counts[0]) / seconds;
    p.rateFailures = counts[1];
  }
  const double connects = 20.0 + static_cast<double>(p.warm.samples + p.fresh.samples) + p.rate * seconds;
  if (filter) p.cpuPerConnectUs = (cpuSeconds(filter) - cpuBefore) * 1e6 / connects;
  return p;
}

void print(const char* name, const Phase& p) {
  std::printf("%-10s warm p50 %8.1f us  p99 %8.1f us (%zu, %zu failed) | new process p50 %8.1f us  p99 %8.1f us (%zu, %zu failed) | "
              "8 connectors %8.0f/s (%lld failed)\n",
              name, p.warm.p50us, p.warm.p99us, p.warm.samples, p.warm.failures, p.fresh.p50us, p.fresh.p99us, p.fresh.samples,
              p.fresh.failures, p.rate, p.rateFailures);
}

// Moves the daemon's queue reader to `policy`; false when no such thread was found or moved.
bool setReaderPolicy(pid_t daemon, int policy, int priority) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(daemon) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "nfqueue-reader") continue;
    sched_param p{};
    p.sched_priority = priority;
    return ::sched_setscheduler(std::stoi(task.path().filename().string()), policy, &p) == 0;
  }
  return false;
}

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) return clientMain(argc, argv);
  const int warmRounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int newProcesses = argc > 2 ? std::atoi(argv[2]) : 300;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (const auto why = sarn::filter::testing::worldUnavailable(); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  FilterWorld world;
  if (!world.failure().empty()) {
    std::fprintf(stderr, "no world: %s\n", world.failure().c_str());
    return 1;
  }
  // The app is this program, copied where the user of the apps can run it.
  const auto self = world.root() / "apps" / "filter-bench-client";
  std::filesystem::copy_file("/proc/self/exe", self);
  std::filesystem::permissions(self, std::filesystem::perms(0755));

  const Phase bare = measure(world, self, warmRounds, newProcesses, seconds);
  std::string why;
  if (!world.startDaemon(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // The two policies in the order default, real-time, real-time, default, each half of the
  // rounds: a later phase runs with a fuller flow log and identity cache, which costs it a little.
  const pid_t daemon = world.daemon().pid();
  const auto half = [&] { return measure(world, self, (warmRounds + 1) / 2, (newProcesses + 1) / 2, seconds, daemon); };
  bool moved = setReaderPolicy(daemon, SCHED_OTHER, 0);
  const Phase plain1 = moved ? half() : Phase{};
  if (moved && !setReaderPolicy(daemon, SCHED_FIFO, 1)) {
    std::fprintf(stderr, "the reader's real-time priority could not be given back\n");
    return 1;
  }
  const Phase filtered1 = half();
  const Phase filtered2 = half();
  moved = moved && setReaderPolicy(daemon, SCHED_OTHER, 0);
  const Phase plain2 = moved ? half() : Phase{};
  const Phase filtered = joined(filtered1, filtered2);
  const Phase plain = joined(plain1, plain2);
  world.dropDaemon();

  print("no filter", bare);
  print("learn mode", filtered);
  if (moved) print("(default)", plain);
  else std::printf("(the reader's policy was not changed: no default-policy figures)\n");
  const double warm50 = filtered.warm.p50us - bare.warm.p50us, warm99 = filtered.warm.p99us - bare.warm.p99us;
  const double new50 = filtered.fresh.p50us - bare.fresh.p50us, new99 = filtered.fresh.p99us - bare.fresh.p99us;
  std::printf("added: warm app p50 %+.1f us, p99 %+.1f us (goal <= +150 us: %s); new process p50 %+.1f us, p99 %+.1f us "
              "(goal <= +1000 us: %s)\n",
              warm50, warm99, verdict(warm50 <= 150 && warm99 <= 150), new50, new99, verdict(new50 <= 1000 && new99 <= 1000));
  if (moved)
    std::printf("with the reader at the default policy: warm app p50 %+.1f us, p99 %+.1f us; new process p50 %+.1f us, p99 %+.1f us\n",
                plain.warm.p50us - bare.warm.p50us, plain.warm.p99us - bare.warm.p99us, plain.fresh.p50us - bare.fresh.p50us,
                plain.fresh.p99us - bare.fresh.p99us);
  std::printf("8 parallel connectors: %.0f/s with the filter, %.0f/s without (ratio %.2f; goal >= 5000/s: %s)\n", filtered.rate,
              bare.rate, bare.rate > 0 ? filtered.rate / bare.rate : 0.0, verdict(filtered.rate >= 5000));
  std::printf("the filter's CPU time per connect: %.1f us; machine load average %.1f on %ld cores\n", filtered.cpuPerConnectUs,
              loadAverage(), ::sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
