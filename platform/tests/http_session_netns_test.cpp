// HttpSession in a network namespace of the test's own (root): policy rules that refuse marked or
// unmarked packets show that a direct session's sockets carry the own-socket mark, and a namespace
// without routes shows the offline code.
#include <platform/http_session.hpp>
#include <platform/net_marks.hpp>
#include <platform/testing/web_server.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace sarn::platform {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A named namespace for the test's life; the constructing thread runs inside it until the end.
class OwnNamespace {
 public:
  explicit OwnNamespace(std::string name) : name_(std::move(name)) {
    sh("ip netns del " + name_);
    if (sh("ip netns add " + name_) != 0 || sh("ip -n " + name_ + " link set lo up") != 0) return;
    self_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~OwnNamespace() {
    if (self_ >= 0) {
      ::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
    sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  int ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }
  int exec(const std::string& command) const { return sh("ip netns exec " + name_ + " " + command); }

 private:
  std::string name_;
  int self_ = -1;
  bool ok_ = false;
};

bool canRunHere() { return ::geteuid() == 0 && sh("command -v ip") == 0; }

HttpRequest quick(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.limits.connect = 2s;
  r.limits.idle = 2s;
  r.limits.total = 5s;
  return r;
}

TEST(HttpSessionNetns, DirectSessionSocketsCarryTheMark) {
  if (!canRunHere()) GTEST_SKIP() << "needs root and iproute2";
  OwnNamespace ns("sarn-http-mark-" + std::to_string(::getpid()));
  if (!ns.ok()) GTEST_SKIP() << "network namespaces are unavailable";
  // Local addresses normally match the first rule; move it behind the test's rule.
  ASSERT_EQ(ns.ip("rule add pref 100 lookup local"), 0);
  ASSERT_EQ(ns.ip("rule del pref 0"), 0);

  testing::TestWebServer<> server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  const std::string url = server.base() + "/";
  const std::string mark = std::to_string(net::kOwnMark);
  const auto plain = HttpSession::direct();
  const auto marked = HttpSession::direct(net::kOwnMark);

  // Marked packets are refused: only the unmarked session gets through.
  ASSERT_EQ(ns.ip("rule add pref 10 fwmark " + mark + " prohibit"), 0);
  auto r = plain.perform(quick(url));
  ASSERT_TRUE(r.ok()) << r.error->description;
  r = marked.perform(quick(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kCannotConnectToHost);

  // Unmarked packets are refused: only the marked session gets through (the server's side takes
  // the mark of the connection request it accepts).
  ASSERT_EQ(ns.exec("sysctl -qw net.ipv4.tcp_fwmark_accept=1"), 0);
  ASSERT_EQ(ns.ip("rule del pref 10"), 0);
  ASSERT_EQ(ns.ip("rule add pref 10 not fwmark " + mark + " prohibit"), 0);
  r = marked.perform(quick(url));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->body, "ok");
  r = plain.perform(quick(url));
  EXPECT_FALSE(r.ok());
}

TEST(HttpSessionNetns, NoRouteIsOffline) {
  if (!canRunHere()) GTEST_SKIP() << "needs root and iproute2";
  OwnNamespace ns("sarn-http-off-" + std::to_string(::getpid()));
  if (!ns.ok()) GTEST_SKIP() << "network namespaces are unavailable";
  const auto r = HttpSession::direct().perform(quick("http://10.254.1.1:8080/api/v2/config"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kNotConnectedToInternet) << r.error->description;
}

}  // namespace
}  // namespace sarn::platform
