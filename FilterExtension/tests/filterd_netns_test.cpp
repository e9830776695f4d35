// sarn-filterd as a child in network namespaces of the test's own (root): real rules, a real queue,
// real processes of another user, a real DNS server.
#include "support/filterd_world.hpp"
#include "support/scripted_asker.hpp"

#include <FirewallModel/names.hpp>
#include <FirewallModel/records.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace sarn::filter::testing {
namespace {

using firewall::FWAppRule;
using firewall::FWAsk;
using firewall::FWAsks;
using firewall::FWFlow;
using firewall::FWRules;
using firewall::FWVerdict;
using namespace std::chrono_literals;

constexpr int kCurlCouldNotConnect = 7;

class FilterdNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
    world.emplace();
    ASSERT_EQ(world->failure(), "");
  }

  void start(std::vector<std::string> arguments = {}) {
    std::string why;
    ASSERT_TRUE(world->startDaemon(why, FilterWorld::DaemonStart{.arguments = std::move(arguments)})) << why;
  }
  void enforce() {
    FWRules rules;
    rules.mode = FWRules::Mode::enforce;
    world->writeRules(rules);
  }
  FWAsks asksFile() {
    return world->store()->load<FWAsks>(firewall::files::asks, FilterWorld::kGroup).value.value_or(FWAsks());
  }
  std::unique_ptr<ScriptedAsker> asker(ScriptedAsker::Script script) {
    return std::make_unique<ScriptedAsker>(world->store(), world->sharedDirectory(), FilterWorld::kGroup, std::move(script));
  }
  std::string appId(const std::filesystem::path& program) { return "path:" + program.string(); }
  std::string daemonOutput() { return world->daemon().output(); }

  std::optional<FilterWorld> world;
};

FWAppRule policy(FWAppRule::Policy p, std::vector<std::string> deny = {}) {
  FWAppRule r;
  r.policy = p;
  r.denyHosts = std::move(deny);
  return r;
}

TEST_F(FilterdNetnsTest, LearnsRefusesAndNamesTheFlowsOfApps) {
  const auto learner = world->app("curl-learner");
  const auto refused = world->app("curl-refused");
  const auto browser = world->app("curl-browser");
  const auto own = world->ownProgram("sarnvpn");
  const auto ownElsewhere = world->app("sarnvpn");
  FWRules rules;
  rules.apps[appId(refused)] = policy(FWAppRule::Policy::block);
  rules.apps[appId(browser)] = policy(FWAppRule::Policy::default_, {"blocked.test"});
  world->writeRules(rules);
  start();

  // Learn mode: the flow passes and its record reaches the flow log within 3 s.
  auto r = world->curl(learner, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  const auto learned = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(learner); }, 3s);
  ASSERT_TRUE(learned) << daemonOutput();
  EXPECT_EQ(learned->verdict, FWVerdict::learned);
  EXPECT_EQ(learned->reason, "learn");
  EXPECT_EQ(learned->host, "198.51.100.2");
  EXPECT_EQ(learned->address, "198.51.100.2");
  EXPECT_EQ(learned->port, 8080);
  EXPECT_FALSE(learned->udp);
  EXPECT_GT(learned->pid, 0);

  // An app rule refuses at once: a reset, not a connect that waits for its time-out (28).
  r = world->curl(refused, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  const auto blocked = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(refused) && !f.udp; });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->verdict, FWVerdict::block);
  EXPECT_EQ(blocked->reason, "rule:app");
  r = world->curl(refused, "http://[2001:db8::2]:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << "IPv6 is refused the same way: " << r.err;

  // Names come from the DNS answers the app received; a host rule matches them.
  r = world->curl(browser, "http://blocked.test:8080/", {"-4"});
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  r = world->curl(browser, "http://srv.test:8080/", {"-4"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto byName = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(browser) && f.host == "blocked.test"; });
  ASSERT_TRUE(byName) << daemonOutput();
  EXPECT_EQ(byName->verdict, FWVerdict::block);
  EXPECT_EQ(byName->reason, "rule:host");
  EXPECT_EQ(byName->address, "198.51.100.3");
  const auto allowed = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(browser) && f.host == "srv.test"; });
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->verdict, FWVerdict::learned);

  // The app's own DNS queries are UDP flows of that app.
  const auto query = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(browser) && f.udp; });
  ASSERT_TRUE(query);
  EXPECT_EQ(query->port, 53);
  EXPECT_EQ(query->address, "198.51.100.53");

  // The project's own program at its root-owned install path passes unrecorded; the same bytes
  // elsewhere are just another program.
  r = world->curl(own, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  r = world->curl(ownElsewhere, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(world->waitForFlow([&](const FWFlow& f) { return f.app == appId(ownElsewhere); }));
  r = world->curl(learner, "http://[2001:db8::2]:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(world->waitForFlow([&](const FWFlow& f) { return f.app == appId(learner) && f.address == "2001:db8::2"; }));
  const auto log = world->flows();
  ASSERT_TRUE(log);
  for (const auto& f : log->flows) {
    EXPECT_NE(f.app, FilterWorld::kOwnPrefix);
    EXPECT_NE(f.app, appId(own));
  }
}

TEST_F(FilterdNetnsTest, ARulesChangeTakesEffectAndARefusedUdpFlowIsRefusedAgainUnrecorded) {
  const auto app = world->app("curl-changing");
  // A UDP app: three datagrams from one connected socket, each after the previous one's fate.
  const auto sender = world->root() / "apps" / "udp-sender";
  std::filesystem::copy_file("/usr/bin/python3", sender);
  ::chmod(sender.c_str(), 0755);
  const std::string script =
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.connect(('198.51.100.2', 9))\n"
      "s.settimeout(2)\n"
      "for i in range(3):\n"
      "    try:\n"
      "        s.send(b'x')\n"
      "        s.recv(16)\n"
      "        print('answered')\n"
      "    except OSError as e:\n"
      "        print('refused' if e.errno in (111, 113) else 'other %s' % e.errno)\n";
  start();
  auto r = world->curl(app, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;

  FWRules rules;
  rules.apps[appId(app)] = policy(FWAppRule::Policy::block);
  rules.apps[appId(sender)] = policy(FWAppRule::Policy::block);
  world->writeRules(rules);
  world->postRulesChanged();
  // The notification reaches the daemon through inotify; each try is a new flow.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) refused = world->curl(app, "http://198.51.100.2:8080/").status == kCurlCouldNotConnect;
  EXPECT_TRUE(refused) << daemonOutput();

  // Each datagram is refused at once (ICMP); only the first is decided and recorded.
  r = world->runApp({sender.string(), "-c", script});
  EXPECT_EQ(r.out, "refused\nrefused\nrefused\n") << r.err;
  // A later flow of another app marks a later flush.
  const auto marker = world->app("curl-marker");
  EXPECT_EQ(world->curl(marker, "http://198.51.100.2:8080/").status, 0);
  ASSERT_TRUE(world->waitForFlow([&](const FWFlow& f) { return f.app == appId(marker); }));
  int udpRecords = 0;
  const auto log = world->flows();
  ASSERT_TRUE(log);
  for (const auto& f : log->flows)
    if (f.app == appId(sender)) {
      ++udpRecords;
      EXPECT_TRUE(f.udp);
      EXPECT_EQ(f.port, 9);
      EXPECT_EQ(f.verdict, FWVerdict::block);
      EXPECT_EQ(f.reason, "rule:app");
    }
  EXPECT_EQ(udpRecords, 1);
}

// One process connecting again and again: after its first flow its identity is known and its
// next sockets reuse a descriptor number, so the queue's reader decides them itself. Each is still
// recorded with the app and its pid, and a host rule still refuses at once.
TEST_F(FilterdNetnsTest, AnAppConnectingAgainIsDecidedAndRecordedEachTime) {
  const auto app = world->root() / "apps" / "py-warm";
  std::filesystem::copy_file("/usr/bin/python3", app);
  ::chmod(app.c_str(), 0755);
  const std::string script =
      "import socket, os\n"
      "print(os.getpid())\n"
      "for host in ['198.51.100.2'] * 6 + ['198.51.100.3', '198.51.100.2']:\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
      "    s.settimeout(5)\n"
      "    try:\n"
      "        s.connect((host, 8080))\n"
      "        print('ok')\n"
      "    except OSError as e:\n"
      "        print('refused' if e.errno == 111 else 'other %s' % e)\n"
      "    s.close()\n";
  FWRules rules;
  rules.apps[appId(app)] = policy(FWAppRule::Policy::default_, {"198.51.100.3"});
  world->writeRules(rules);
  start();
  const auto r = world->runApp({app.string(), "-c", script});
  const auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.err;
  EXPECT_EQ(r.out.substr(newline + 1), "ok\nok\nok\nok\nok\nok\nrefused\nok\n") << r.err;
  const int pid = std::stoi(r.out.substr(0, newline));
  std::vector<FWFlow> mine;
  const bool all = sarn::testing::eventually(
      [&] {
        mine.clear();
        if (const auto log = world->flows())
          for (const auto& f : log->flows)
            if (f.app == appId(app)) mine.push_back(f);
        return mine.size() == 8;
      },
      5s);
  ASSERT_TRUE(all) << mine.size() << " flows recorded\n" << daemonOutput();
  int refusedFlows = 0;
  for (const auto& f : mine) {
    EXPECT_EQ(f.pid, pid);
    if (f.address == "198.51.100.3") {
      ++refusedFlows;
      EXPECT_EQ(f.verdict, FWVerdict::block);
      EXPECT_EQ(f.reason, "rule:host");
    } else {
      EXPECT_EQ(f.verdict, FWVerdict::learned);
    }
  }
  EXPECT_EQ(refusedFlows, 1);

  // Every connect waits for the queue's reader: it alone runs at real-time priority.
  const std::string reader = "nfqueue-reader";
  std::map<std::string, int> policies;  // thread name -> policy, SCHED_FIFO if any thread of that name has it
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(world->daemon().pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const int policy = ::sched_getscheduler(std::stoi(task.path().filename().string()));
    if (!policies.contains(name) || policy == SCHED_FIFO) policies[name] = policy;
  }
  ASSERT_TRUE(policies.contains(reader)) << policies.size() << " thread names";
  for (const auto& [name, policy] : policies)
    EXPECT_EQ(policy == SCHED_FIFO, name == reader) << name << " runs with policy " << policy;
}

TEST_F(FilterdNetnsTest, StaleChainsGoFirstAndNoneStayAfterSigterm) {
  for (const bool v6 : {false, true}) {
    const auto r = world->inClient({v6 ? "ip6tables-nft" : "iptables-nft", "-N", "SARN-FILTER"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& args : std::vector<std::vector<std::string>>{{"-A", "SARN-FILTER", "-j", "DROP"},
                                                                  {"-A", "OUTPUT", "-j", "SARN-FILTER"},
                                                                  {"-A", "OUTPUT", "-p", "icmp", "-j", "ACCEPT"},
                                                                  {"-A", "OUTPUT", "-j", "SARN-FILTER"}}) {
      std::vector<std::string> argv{v6 ? "ip6tables-nft" : "iptables-nft"};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(world->inClient(argv).status, 0);
    }
  }
  start();
  for (const bool v6 : {false, true}) {
    const auto saved = world->savedRules(v6);
    SCOPED_TRACE(saved);
    EXPECT_EQ(saved.find("-A SARN-FILTER -j DROP"), std::string::npos);
    const auto firstOutput = saved.find("-A OUTPUT ");
    ASSERT_NE(firstOutput, std::string::npos);
    EXPECT_EQ(saved.compare(firstOutput, 27, "-A OUTPUT -j SARN-FILTER\n-A"), 0) << "our jump comes first";
    EXPECT_EQ(saved.find("-A OUTPUT -j SARN-FILTER", firstOutput + 1), std::string::npos) << "exactly one jump";
    EXPECT_NE(saved.find("-A OUTPUT -p icmp -j ACCEPT"), std::string::npos) << "others' rules stay";
    EXPECT_NE(saved.find("-A INPUT -j SARN-FILTER-DNS"), std::string::npos);
  }
  const auto app = world->app("curl-ok");
  EXPECT_EQ(world->curl(app, "http://198.51.100.2:8080/").status, 0);

  world->daemon().signal(SIGTERM);
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << daemonOutput();
  EXPECT_EQ(*status, 0) << daemonOutput();
  for (const bool v6 : {false, true}) {
    const auto saved = world->savedRules(v6);
    EXPECT_EQ(saved.find("SARN-"), std::string::npos) << saved;
    EXPECT_NE(saved.find("-A OUTPUT -p icmp -j ACCEPT"), std::string::npos) << saved;
  }
  const auto log = world->flows();
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::any_of(log->flows.begin(), log->flows.end(), [&](const FWFlow& f) { return f.app == appId(app); }))
      << "the stop writes the last decisions";
}

TEST_F(FilterdNetnsTest, AfterAKillTrafficFlowsAndCleanupRemovesTheRules) {
  const auto refused = world->app("curl-refused");
  FWRules rules;
  rules.apps[appId(refused)] = policy(FWAppRule::Policy::block);
  world->writeRules(rules);
  start();
  EXPECT_EQ(world->curl(refused, "http://198.51.100.2:8080/").status, kCurlCouldNotConnect);

  world->daemon().signal(SIGKILL);
  ASSERT_TRUE(world->daemon().wait(10s));
  EXPECT_NE(world->savedRules(false).find("-A OUTPUT -j SARN-FILTER"), std::string::npos) << "a killed daemon leaves its rules";
  auto r = world->curl(refused, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << "with no reader the queue lets flows through: " << r.err;
  EXPECT_EQ(r.out, "200");

  r = world->inClient({SARN_FILTERD, "--cleanup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(world->savedRules(false).find("SARN-"), std::string::npos);
  EXPECT_EQ(world->savedRules(true).find("SARN-"), std::string::npos);
}

// Without root neither the queue nor the rules can be had: the daemon must not say it is ready
// (the unit would count a firewall that filters nothing as running) but fail, saying why, so that
// the unit restarts it.
TEST_F(FilterdNetnsTest, WithoutRootTheDaemonFailsWithoutReadyAndSaysWhy) {
  std::string why;
  EXPECT_FALSE(world->startDaemon(why, FilterWorld::DaemonStart{.asNobody = true}, 10s)) << "READY without its rules";
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << daemonOutput();
  EXPECT_EQ(*status, 1) << daemonOutput();
  for (const auto* text : {"apply failed: ", "no flows reach the filter: ", "not starting: no queue; "})
    EXPECT_NE(daemonOutput().find(text), std::string::npos) << daemonOutput();
  EXPECT_EQ(world->savedRules(false).find("SARN-"), std::string::npos);
}

// As root with a queue but rules that cannot be installed: the same failure, with iptables' text.
TEST_F(FilterdNetnsTest, AFailedRulesInstallFailsTheStartWithoutReady) {
  std::string why;
  EXPECT_FALSE(world->startDaemon(why, FilterWorld::DaemonStart{.failingIptables = true}, 10s)) << "READY without its rules";
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << daemonOutput();
  EXPECT_EQ(*status, 1) << daemonOutput();
  EXPECT_NE(daemonOutput().find("apply failed: "), std::string::npos) << daemonOutput();
  EXPECT_NE(daemonOutput().find("not starting: "), std::string::npos) << daemonOutput();
  EXPECT_EQ(daemonOutput().find("no flows reach the filter"), std::string::npos) << daemonOutput();
  EXPECT_EQ(world->savedRules(false).find("SARN-"), std::string::npos);
}

TEST_F(FilterdNetnsTest, WithoutItsBundleTheDaemonRunsAndSaysWhatFailed) {
  struct Case {
    const char* name;
    FilterWorld::DaemonStart how;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases(1);
  cases[0].name = "without its bundle property list";
  cases[0].how.infoPlist = (world->root() / "missing.plist").string();
  cases[0].expected = {"no shared directory for the application group \"\""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    ASSERT_TRUE(world->startDaemon(why, c.how)) << why;
    for (const auto& text : c.expected) EXPECT_NE(daemonOutput().find(text), std::string::npos) << daemonOutput();
    world->daemon().signal(SIGTERM);
    const auto status = world->daemon().wait(20s);
    ASSERT_TRUE(status) << daemonOutput();
    EXPECT_EQ(*status, 0) << daemonOutput();
    world->dropDaemon();
  }
  EXPECT_EQ(world->savedRules(false).find("SARN-"), std::string::npos);
}

}  // namespace
}  // namespace sarn::filter::testing

namespace sarn::filter::testing {
namespace {

TEST_F(FilterdNetnsTest, InEnforceModeTheUserAnswersOrTheQuestionTimesOut) {
  const auto allowed = world->app("curl-allowed");
  const auto refused = world->app("curl-refused");
  const auto silent = world->app("curl-silent");
  const auto resolver = world->app("curl-resolver");
  enforce();
  const auto user = asker([&](const FWAsk& a) -> std::optional<FWVerdict> {
    if (a.app == appId(allowed) || a.app == appId(resolver)) return FWVerdict::allow;
    if (a.app == appId(refused)) return FWVerdict::block;
    return std::nullopt;
  });
  ASSERT_TRUE(user->ok());
  start({"--ask-timeout", "2000"});

  auto r = world->curl(allowed, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  const auto allowedRecord = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(allowed); });
  ASSERT_TRUE(allowedRecord) << daemonOutput();
  EXPECT_EQ(allowedRecord->verdict, FWVerdict::allow);
  EXPECT_EQ(allowedRecord->reason, "ask");

  // Refused by the answer: a reset at once, not a connect that waits for its time-out (28).
  r = world->curl(refused, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  const auto refusedRecord = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(refused); });
  ASSERT_TRUE(refusedRecord);
  EXPECT_EQ(refusedRecord->verdict, FWVerdict::block);
  EXPECT_EQ(refusedRecord->reason, "ask");

  // No answer: the flow waits out the time-out, then passes as learned.
  const auto began = std::chrono::steady_clock::now();
  r = world->curl(silent, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "the flow waited for the answer";
  const auto silentRecord = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(silent); });
  ASSERT_TRUE(silentRecord);
  EXPECT_EQ(silentRecord->verdict, FWVerdict::learned);
  EXPECT_EQ(silentRecord->reason, "ask-timeout");
  EXPECT_TRUE(user->waitForAsk([&](const FWAsk& a) { return a.app == appId(silent); }));

  // The resolver's A and AAAA queries leave one socket: the second joins the first's question,
  // and both get their replies after the answer.
  r = world->curl(resolver, "http://srv.test:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto query = user->waitForAsk([&](const FWAsk& a) { return a.app == appId(resolver) && a.udp; });
  ASSERT_TRUE(query);
  EXPECT_EQ(query->port, 53);
  EXPECT_EQ(query->address, "198.51.100.53");
  const auto seen = user->seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const FWAsk& a) { return a.app == appId(resolver) && a.udp; }), 1)
      << "one question for the query's five-tuple";
  const auto queryRecord =
      world->waitForFlow([&](const FWFlow& f) { return f.app == appId(resolver) && f.udp && f.reason == "ask"; });
  ASSERT_TRUE(queryRecord);
  EXPECT_EQ(queryRecord->verdict, FWVerdict::allow);
  EXPECT_TRUE(sarn::testing::eventually([&] { return asksFile() == FWAsks(); })) << "every question and answer taken";
}

// A fresh program opens 10,000 connections while nobody answers. Each paused flow holds a packet in
// the kernel's queue, which lets everything through unseen once full: the flood must not fill it,
// so a blocked app is still refused while the flood's flows wait.
TEST_F(FilterdNetnsTest, AFloodOfQuestionsLeavesABlockedAppBlocked) {
  constexpr int kFlows = 10'000;
  const auto flooder = world->root() / "apps" / "flood";
  std::filesystem::copy_file("/usr/bin/python3", flooder, std::filesystem::copy_options::overwrite_existing);
  ::chmod(flooder.c_str(), 0755);
  const auto blocked = world->app("curl-blocked");
  FWRules rules;
  rules.mode = FWRules::Mode::enforce;
  rules.apps[appId(blocked)] = policy(FWAppRule::Policy::block);
  world->writeRules(rules);
  const auto user = asker([](const FWAsk&) { return std::optional<FWVerdict>(); });
  ASSERT_TRUE(user->ok());
  start();

  // Non-blocking connects to ports nothing listens on: each sends its SYN at once.
  const std::string script =
      "import socket, time\n"
      "held = []\n"
      "for i in range(" + std::to_string(kFlows) + "):\n"
      "    s = socket.socket(); s.setblocking(False)\n"
      "    try: s.connect(('198.51.100.2', 20000 + i))\n"
      "    except OSError: pass\n"
      "    held.append(s)\n"
      "time.sleep(12)\n";
  auto flood = std::async(std::launch::async, [&] { return world->runApp({flooder.string(), "-c", script}, 60s); });
  // Every connect has left once the program holds all its sockets.
  const auto opened = [&] {
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(p.path() / "exe", ec) != flooder) continue;
      std::size_t fds = 0;
      for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", ec)) ++fds;
      return fds >= kFlows;
    }
    return false;
  };
  ASSERT_TRUE(sarn::testing::eventually(opened, 40s)) << daemonOutput();

  for (int i = 0; i < 3; ++i) {
    // Refused, never let through, and refused rather than left waiting while the reader works off
    // the flood's SYNs and their retries (a connect timeout ends with another status).
    const auto r = world->curl(blocked, "http://198.51.100.2:8080/", {"--connect-timeout", "10", "--max-time", "20"});
    EXPECT_EQ(r.status, kCurlCouldNotConnect) << "the blocked app got through or waited: " << r.out << r.err;
  }
  const auto refusedRecord = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(blocked); });
  ASSERT_TRUE(refusedRecord) << daemonOutput();
  EXPECT_EQ(refusedRecord->verdict, FWVerdict::block);
  std::map<std::string, std::size_t> questions;
  for (const auto& a : asksFile().pending) ++questions[a.app];
  for (const auto& [app, count] : questions) EXPECT_LE(count, 64u) << "questions past the budget of " << app;
  EXPECT_NE(daemonOutput().find("waits for answers on too many flows"), std::string::npos) << daemonOutput();
  (void)flood.get();
}

// A program at a path that is not UTF-8 is named losslessly in UTF-8 ("%XX"): it is asked about,
// refusable and logged, and the log goes on for other apps.
TEST_F(FilterdNetnsTest, AProgramAtAPathThatIsNotUtf8IsAskedAboutRefusableAndLogged) {
  const auto odd = world->root() / "apps" / std::string("\xff\xfe");
  std::filesystem::create_directory(odd);
  const auto program = odd / "curl";
  std::filesystem::rename(world->app("curl-odd"), program);
  const auto plain = world->app("curl-plain");
  const std::string id = "path:" + (world->root() / "apps").string() + "/%FF%FE/curl";
  enforce();
  const auto user = asker([&](const FWAsk& a) -> std::optional<FWVerdict> {
    if (a.app == id) return FWVerdict::block;
    if (a.app == appId(plain)) return FWVerdict::allow;
    return std::nullopt;
  });
  ASSERT_TRUE(user->ok());
  start({"--ask-timeout", "10000"});

  auto r = world->curl(program, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << "not refused: " << r.out << r.err;
  EXPECT_TRUE(user->waitForAsk([&](const FWAsk& a) { return a.app == id; })) << daemonOutput();
  const auto record = world->waitForFlow([&](const FWFlow& f) { return f.app == id; });
  ASSERT_TRUE(record) << daemonOutput();
  EXPECT_EQ(record->verdict, FWVerdict::block);
  EXPECT_EQ(record->reason, "ask");

  r = world->curl(plain, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.out, "200") << r.err;
  EXPECT_TRUE(world->waitForFlow([&](const FWFlow& f) { return f.app == appId(plain); })) << "the log stopped";
}

TEST_F(FilterdNetnsTest, SigtermReleasesAPausedFlowAndClearsItsQuestion) {
  const auto silent = world->app("curl-silent");
  enforce();
  const auto user = asker([](const FWAsk&) { return std::optional<FWVerdict>(); });
  ASSERT_TRUE(user->ok());
  start();
  auto waiting = std::async(std::launch::async, [&] { return world->curl(silent, "http://198.51.100.2:8080/"); });
  ASSERT_TRUE(user->waitForAsk([&](const FWAsk& a) { return a.app == appId(silent); })) << daemonOutput();
  ASSERT_EQ(asksFile().pending.size(), 1u);
  // That the stop keeps answers is checked on the provider: here any answer written now races the
  // daemon's own pending "asks" post, whose read rightly removes an answer for an unknown question.

  world->daemon().signal(SIGTERM);
  const auto r = waiting.get();
  EXPECT_EQ(r.status, 0) << "released by the stop: " << r.err;
  EXPECT_EQ(r.out, "200");
  const auto status = world->daemon().wait(10s);
  ASSERT_TRUE(status) << daemonOutput();
  EXPECT_EQ(*status, 0);
  const auto after = asksFile();
  EXPECT_TRUE(after.pending.empty());
  const auto log = world->flows();
  if (log) {
    for (const auto& f : log->flows) EXPECT_NE(f.app, appId(silent)) << "no record for a flow the stop let go";
  }
}

TEST_F(FilterdNetnsTest, AfterAKillDuringAPauseTheSynRetransmissionPassesAndTheNextStartEmptiesTheFile) {
  const auto silent = world->app("curl-silent");
  const auto other = world->app("curl-other");
  enforce();
  const auto user = asker([](const FWAsk&) { return std::optional<FWVerdict>(); });
  ASSERT_TRUE(user->ok());
  start();
  auto waiting = std::async(std::launch::async, [&] {
    return world->curl(silent, "http://198.51.100.2:8080/", {"--connect-timeout", "3"});
  });
  ASSERT_TRUE(user->waitForAsk([&](const FWAsk& a) { return a.app == appId(silent); })) << daemonOutput();
  world->daemon().signal(SIGKILL);
  ASSERT_TRUE(world->daemon().wait(10s));
  // The kernel dropped the held SYN; its retransmission finds no reader and passes.
  const auto r = waiting.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  const auto o = world->curl(other, "http://198.51.100.2:8080/", {"--connect-timeout", "3"});
  EXPECT_EQ(o.status, 0) << "other apps are not held either: " << o.err;
  EXPECT_EQ(asksFile().pending.size(), 1u) << "a killed daemon clears nothing";

  start();
  EXPECT_TRUE(sarn::testing::eventually([&] { return asksFile() == FWAsks(); })) << "the next start empties the file";
}

}  // namespace
}  // namespace sarn::filter::testing
