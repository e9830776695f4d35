/*
 * Builds a small network out of namespaces, a veth pair, an HTTP thread and dnsmasq, then runs
 * programs and the filter daemon inside it. The constructor does all the setup and stops at the
 * first failure, leaving the reason in failure_, which a test has to read before it uses the
 * world. Short commands go through run(), which collects their output in memory; long-lived ones
 * are Child objects that log to a file. Test and daemon meet in the shared directory, through the
 * rules and flow files, and on a notify socket that tells when the daemon is ready.
 */
#include "support/filterd_world.hpp"

#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/linux/shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <runtime/testing/eventually.hpp>

#include "support/netns.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

extern char** environ;

namespace sarn::filter::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCurl = "/usr/bin/curl";

// The name is pasted unquoted into a shell command, so it must be a plain word.
bool hasProgram(const char* name) { return bridge::testing::sh(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts argv with exactly the given environment, standard input empty and output on the two
// descriptors. Gives the pid, which is also the process group id, or -1 when the start fails. argv
// must not be empty, since args[0] names the program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out, int err) {
  std::vector<char*> args, env;
  // The arrays only point into the caller's strings, which outlive the posix_spawnp call; the
  // const_cast is there for its signature. Both arrays must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose the close-on-exec flag, so the child keeps them while the
  // descriptors they came from close at exec.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child of its own process group: killing it takes `ip netns exec`'s child too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

// This replaces the test's own environment instead of adding to it, so proxy or locale settings of
// the machine do not reach the children.
std::vector<std::string> baseEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

// Follows the shell's convention: exit code 3 stays 3, while death by SIGKILL (9) gives 128 + 9 =
// 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

std::string worldUnavailable() {
  if (auto why = bridge::testing::netns_unavailable(); !why.empty()) return why;
  for (const char* program : {"iptables-nft-save", "ip6tables-nft-save", "dnsmasq", "curl", "setpriv", "unshare", "dig"})
    if (!hasProgram(program)) return std::string("needs ") + program;
  return {};
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& output)
    : output_(output) {
  // Both streams share this one open file and thus its offset, so they append after each other
  // instead of overwriting. O_TRUNC gives each start an empty log.
  UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  pid_ = spawn(argv, environment, fd.get(), fd.get());
}

Child::~Child() {
  // The negative pid addresses the whole group. The wait afterwards reaps the child, so that no
  // zombie stays behind.
  if (running()) {
    ::kill(-pid_, SIGKILL);
    (void)wait(10s);
  }
}

std::string Child::output() const { return slurp(output_); }

void Child::signal(int signal) const {
  // Reaches only the process itself, unlike the destructor. running() turns false once wait() has
  // reaped the child, so a pid that the system may have given to another process is not signalled.
  if (running()) ::kill(pid_, signal);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  // A status is kept once it is known, because a child can be reaped only once; later calls return
  // the same value. A child that never started gives none at once.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = statusOf(raw);
      ::kill(-pid_, SIGKILL);  // whatever it left in its group
      return status_;
    }
    // The limit is tested after waitpid, so wait(0ms) still makes one check. startDaemon() polls
    // the child this way.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Reads both pipes until each reaches its end, then reaps the child. The status stays -1 when the
// pipes or the process could not be made.
Run run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Run result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
  const pid_t pid = spawn(argv, baseEnvironment(), outWrite.get(), errWrite.get());
  // The parent must drop its write ends: while it held them, the reads would not see end of file
  // after the child exits.
  outWrite.reset();
  errWrite.reset();
  if (pid < 0) return result;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (outRead || errRead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    // Both pipes are watched together, because a child blocked on a full error pipe would never
    // finish the output that a one-by-one reader waits for.
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is computed
    // again and the limit takes effect.
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      UniqueFd& fd = i == 0 ? outRead : errRead;
      // A hangup also sets revents; read then returns 0 and that side is closed, which is what
      // ends the loop.
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else fd.reset();
    }
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = statusOf(raw);
  return result;
}

namespace {

// Keeps only the first failure, since later commands often fail merely as a result of it. Callers
// may therefore issue several in a row and look at the failure text once.
Run mustRun(std::string& failure, const std::vector<std::string>& argv) {
  Run r = run(argv);
  if (r.status != 0 && failure.empty()) {
    failure = "failed:";
    for (const auto& a : argv) failure += " " + a;
    failure += ": " + r.err;
  }
  return r;
}

// Takes the directory above the group's own. The group name here equals the one in the generated
// Info.plist, so the test and the daemon are configured for the same group.
std::shared_ptr<kit::BrandRuntime> brandAt(const fs::path& sharedRoot) {
  auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>();
  bundle->set("BrandAppGroup", FilterWorld::kGroup);
  platform::linux_impl::LinuxSharedDirectory::Options options;
  options.root = sharedRoot;
  return std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::linux_impl::LinuxSharedDirectory>(options));
}

std::shared_ptr<firewall::FirewallStore> storeAt(const fs::path& sharedRoot) {
  return std::make_shared<firewall::FirewallStore>(brandAt(sharedRoot));
}

}  // namespace

FilterWorld::FilterWorld() {
  // Returning early still leaves a constructed object, so the destructor runs and removes whatever
  // was made up to that point.
  failure_ = worldUnavailable();
  if (!failure_.empty()) return;
  // The pid keeps test processes running side by side apart; two worlds alive in one process would
  // get the same names.
  const std::string tag = std::to_string(::getpid());
  nsA_ = "sfa" + tag;
  nsB_ = "sfb" + tag;

  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // path afterwards. The directory starts with mode 0700, hence the chmod below.
  std::string pattern = (fs::temp_directory_path() / "sarn-filterd.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = "mkdtemp failed";
    return;
  }
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);  // the apps run as another user
  // Mode 02770 shuts out uid 65534 and lets new files take the directory's group.
  shared_ = root_ / "shared" / kGroup;
  fs::create_directories(shared_);
  ::chmod((root_ / "shared").c_str(), 0755);
  ::chmod(shared_.c_str(), 02770);
  for (const char* dir : {"apps", "own"}) {
    fs::create_directory(root_ / dir);
    ::chmod((root_ / dir).c_str(), 0755);
  }
  resolvConf_ = root_ / "resolv.conf";
  // With one attempt of two seconds, an unanswered lookup ends well within the five seconds curl()
  // allows for connecting.
  std::ofstream(resolvConf_) << "nameserver 198.51.100.53\noptions timeout:2 attempts:1\n";
  ::chmod(resolvConf_.c_str(), 0644);
  infoPlist_ = root_ / "Info.plist";
  std::ofstream(infoPlist_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            << "<key>BrandAppGroup</key><string>" << kGroup << "</string>"
                            << "<key>BrandAppBundleID</key><string>" << kOwnPrefix << "</string>"
                            << "<key>BrandDisplayName</key><string>SarnVPN</string>"
                            << "</dict></plist>\n";

  // Each namespace has its own flag, so the destructor deletes only what this world really added,
  // even if just one of the two succeeded.
  nsAMade_ = mustRun(failure_, {"ip", "netns", "add", nsA_}).status == 0;
  nsBMade_ = mustRun(failure_, {"ip", "netns", "add", nsB_}).status == 0;
  if (!failure_.empty()) return;
  // Linux limits interface names to 15 characters. Only the last six digits of the pid are used:
  // 4194304 becomes sfva194304, ten characters.
  const std::string va = "sfva" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0);
  const std::string vb = "sfvb" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0);
  mustRun(failure_, {"ip", "link", "add", va, "netns", nsA_, "type", "veth", "peer", "name", vb, "netns", nsB_});
  for (const auto& [ns, dev, v4, v6] : {std::tuple{nsA_, va, "198.51.100.1/24", "2001:db8::1/64"},
                                        std::tuple{nsB_, vb, "198.51.100.2/24", "2001:db8::2/64"}}) {
    mustRun(failure_, {"ip", "-n", ns, "link", "set", "lo", "up"});
    mustRun(failure_, {"ip", "-n", ns, "addr", "add", v4, "dev", dev});
    // Without nodad the address would stay tentative during duplicate address detection and could
    // not be used right away.
    mustRun(failure_, {"ip", "-n", ns, "addr", "add", v6, "dev", dev, "nodad"});
    mustRun(failure_, {"ip", "-n", ns, "link", "set", dev, "up"});
  }
  // B also answers as the second web address and as the DNS server.
  mustRun(failure_, {"ip", "-n", nsB_, "addr", "add", "198.51.100.3/24", "dev", vb});
  mustRun(failure_, {"ip", "-n", nsB_, "addr", "add", "198.51.100.53/24", "dev", vb});
  if (!failure_.empty()) return;

  // The HTTP server runs on a thread inside B.
  stopHttp_.reset(::eventfd(0, EFD_CLOEXEC));
  // Carries an empty string once both ports listen, else the reason. The constructor waits for it,
  // so no client starts before the server can accept.
  std::promise<std::string> listening;
  auto started = listening.get_future();
  http_ = std::thread([this, &listening] {
    UniqueFd ns(::open(("/var/run/netns/" + nsB_).c_str(), O_RDONLY | O_CLOEXEC));
    // setns moves only the calling thread, so the rest of the test stays in its own namespace. It
    // must come before the sockets, which belong to the namespace they are created in.
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return listening.set_value("cannot enter " + nsB_);
    auto listen = [](std::uint16_t port) {
      // Non-blocking: a connection reset before it is taken must not hold the loop in accept.
      UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // Turning IPV6_V6ONLY off lets one IPv6 socket take IPv4 connections too, so each listener
      // serves all of B's addresses.
      int zero = 0, one = 1;
      ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(port);
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 4096) != 0)
        listener.reset();
      return listener;
    };
    UniqueFd http = listen(kHttpPort), discard = listen(kDiscardPort);
    if (!http || !discard) return listening.set_value("cannot listen in " + nsB_);
    listening.set_value("");
    for (;;) {
      pollfd fds[3] = {{http.get(), POLLIN, 0}, {discard.get(), POLLIN, 0}, {stopHttp_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      // The discard port closes what it accepts at once.
      if (fds[1].revents)
        for (int i = 0; i < 64; ++i) {
          UniqueFd gone(::accept4(discard.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (!gone) break;
        }
      if (!fds[0].revents) continue;
      UniqueFd client(::accept4(http.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      pollfd in{client.get(), POLLIN, 0};
      char request[4096];
      // Clients are served one at a time. One that sends nothing holds the thread for two seconds
      // at most and then gets the reply anyway.
      if (::poll(&in, 1, 2000) == 1) (void)!::read(client.get(), request, sizeof request);
      static constexpr char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(client.get(), kReply, sizeof kReply - 1);
    }
  });
  if (auto why = started.get(); !why.empty()) {
    failure_ = why;
    return;
  }

  dnsmasq_.emplace(std::vector<std::string>{"ip", "netns", "exec", nsB_, "dnsmasq", "--keep-in-foreground", "--no-resolv",
                                            "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
                                            "--listen-address=198.51.100.53", "--address=/srv.test/198.51.100.2",
                                            "--address=/blocked.test/198.51.100.3", "--address=/srv.test/2001:db8::2",
                                            "--address=/alias.test/198.51.100.3",
                                            "--pid-file=" + (root_ / "dnsmasq.pid").string()},
                   baseEnvironment(), root_ / "dnsmasq.log");
  // dnsmasq needs a moment to bind, so the query is repeated. dig +short ends each answer with a
  // newline, which the comparison includes.
  const bool answering = sarn::testing::eventually([&] {
    return inClient({"dig", "+short", "+time=1", "+tries=1", "@198.51.100.53", "srv.test", "A"}).out == "198.51.100.2\n";
  }, 10s);
  if (!answering) failure_ = "dnsmasq does not answer: " + dnsmasq_->output();
}

FilterWorld::~FilterWorld() {
  // Everything that runs inside the namespaces ends first, because a namespace lives on while a
  // process or socket still uses it. The thread must also be joined, as destroying a joinable
  // std::thread terminates the program.
  daemon_.reset();
  dnsmasq_.reset();
  if (http_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopHttp_.get(), &one, sizeof one);
    http_.join();
  }
  // The namespaces take their rules, addresses and links with them.
  if (nsAMade_) run({"ip", "netns", "del", nsA_});
  if (nsBMade_) run({"ip", "netns", "del", nsB_});
  if (!root_.empty()) {
    // With an error_code, a removal that fails does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

fs::path FilterWorld::app(const std::string& name) {
  const auto path = root_ / "apps" / name;
  // A copy and not a symbolic link: /proc/<pid>/exe names the target of a link, so linked apps
  // would all appear as /usr/bin/curl. A failed copy throws.
  fs::copy_file(kCurl, path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

fs::path FilterWorld::ownProgram(const std::string& name) {
  // Same binary as app(), but in the directory that startDaemon() passes as --own-programs.
  const auto path = ownProgramsDirectory() / name;
  fs::copy_file(kCurl, path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

Run FilterWorld::runApp(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // The app's own mount namespace sees the world's resolver; the machine's stays as it is.
  std::vector<std::string> command{"ip", "netns", "exec", nsA_, "unshare", "-m", "--propagation", "private", "sh", "-c",
                                   "mount --bind \"$1\" /etc/resolv.conf && shift && exec setpriv --reuid 65534 "
                                   "--regid 65534 --clear-groups \"$@\"",
                                   "sh", resolvConf_.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return run(command, limit);
}

Run FilterWorld::curl(const fs::path& program, const std::string& url, const std::vector<std::string>& extra) {
  // The ten seconds of --max-time lie below the 30 seconds of runApp(), so a stalled transfer ends
  // with curl's own status 28 and not with a kill. Output is "200" on success and "000" when no
  // HTTP reply came.
  std::vector<std::string> argv{program.string(), "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "5",
                                "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return runApp(argv);
}

Run FilterWorld::inClient(const std::vector<std::string>& argv) {
  std::vector<std::string> command{"ip", "netns", "exec", nsA_};
  command.insert(command.end(), argv.begin(), argv.end());
  return run(command);
}

std::string FilterWorld::savedRules(bool v6) { return inClient({v6 ? "ip6tables-nft-save" : "iptables-nft-save", "-t", "filter"}).out; }

std::shared_ptr<firewall::FirewallStore> FilterWorld::store() { return storeAt(root_ / "shared"); }

std::shared_ptr<kit::BrandRuntime> FilterWorld::brand() { return brandAt(root_ / "shared"); }

// Does not call postRulesChanged(); a test that wants the announcement makes that call afterwards,
// when the new file is in place.
void FilterWorld::writeRules(const firewall::FWRules& rules) { (void)storeAt(root_ / "shared")->save(rules, firewall::files::rules, kGroup); }

void FilterWorld::postRulesChanged() {
  auto center = platform::linux_impl::InotifyNotifyCenter::create(shared_);
  if (center) (*center.value)->post(firewall::notifications::rules);
}

std::optional<firewall::FWFlows> FilterWorld::flows() {
  return storeAt(root_ / "shared")->load<firewall::FWFlows>(firewall::files::flows, kGroup).value;
}

std::optional<firewall::FWFlow> FilterWorld::waitForFlow(const std::function<bool(const firewall::FWFlow&)>& match,
                                                         std::chrono::milliseconds limit) {
  // The log is loaded anew on each try and searched from its start, so match may see the same
  // record many times and should not count its calls. The first hit is copied out; none is left
  // when the limit passes.
  std::optional<firewall::FWFlow> found;
  sarn::testing::eventually([&] {
    if (const auto log = flows())
      for (const auto& f : log->flows)
        if (match(f)) {
          found = f;
          return true;
        }
    return false;
  }, limit);
  return found;
}

bool FilterWorld::startDaemon(std::string& why, const DaemonStart& how, std::chrono::milliseconds limit) {
  // The socket has to be bound before the daemon starts, or its ready message would have nowhere
  // to go. A restart uses the same path, and bind fails on an existing one, hence the unlink. The
  // new socket also holds no message from an earlier daemon.
  notifyPath_ = root_ / ("notify-" + std::to_string(::getpid()) + ".sock");
  ::unlink(notifyPath_.c_str());
  notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, notifyPath_.c_str(), sizeof at.sun_path - 1);
  if (::bind(notify_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    why = "cannot bind the notify socket";
    return false;
  }
  ::chmod(notifyPath_.c_str(), 0666);  // a daemon of another user may send too
  auto environment = baseEnvironment();
  environment.push_back("NOTIFY_SOCKET=" + notifyPath_.string());
  environment.push_back("SARNVPN_SHARED_ROOT=" + (root_ / "shared").string());
  environment.push_back("SARNVPN_INFO_PLIST=" + how.infoPlist.value_or(infoPlist_.string()));
  std::vector<std::string> argv{"ip", "netns", "exec", nsA_};
  // Covers the restore programs with /bin/false in a mount namespace of the daemon's own, so
  // commands the test runs itself still find the real ones. This stands before setpriv because
  // mounting needs root.
  if (how.failingIptables)
    argv.insert(argv.end(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                             "for p in iptables-nft-restore ip6tables-nft-restore; do mount --bind /bin/false /usr/sbin/$p "
                             "|| exit 1; done; exec \"$@\"",
                             "sh"});
  if (how.asNobody) argv.insert(argv.end(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
  const std::string program = how.program.empty() ? std::string(SARN_FILTERD) : how.program;
  // Whatever is appended from here on becomes the "$@" of the wrapper above when there is one.
  argv.insert(argv.end(), {program, "--own-programs", ownProgramsDirectory().string()});
  argv.insert(argv.end(), how.arguments.begin(), how.arguments.end());
  // emplace first destroys an earlier daemon, killing it, and then truncates the log, so output()
  // shows this run only.
  daemon_.emplace(argv, environment, root_ / "filterd.log");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{notify_.get(), POLLIN, 0};
    // The short poll lets the loop notice within about 50 ms that the daemon has died. A datagram
    // may hold several assignments, so READY=1 is searched for, and messages without it are passed
    // over.
    if (::poll(&p, 1, 50) == 1) {
      char message[512];
      const ssize_t n = ::recv(notify_.get(), message, sizeof message, 0);
      if (n > 0 && std::string_view(message, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos) return true;
    }
    if (daemon_->wait(0ms)) {
      why = "sarn-filterd ended before it was ready: " + daemon_->output();
      return false;
    }
  }
  // A daemon that was merely too slow keeps running until dropDaemon(), another start or the end
  // of the world.
  why = "sarn-filterd was not ready in time: " + daemon_->output();
  return false;
}

}  // namespace sarn::filter::testing
