// The controller answering the real sarn-filterd: curl copies run as uid 65534 in a network
// namespace are held by the filter in enforce mode until the controller's answer arrives.
#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/shell/loop_main_queue.hpp>

#include <FirewallModel/names.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <support/filterd_world.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace sarn::app {
namespace {

using filter::testing::FilterWorld;
using firewall::FWAnswer;
using firewall::FWAsk;
using firewall::FWVerdict;
using namespace std::chrono_literals;

// Runs curl under a live filter daemon and answers the questions it raises through
// LiveMacFirewall, first with a one-time allow and then with a block of the host. The rules file
// is put in enforce mode before the daemon starts. The test thread runs curl and blocks on it, a
// second thread runs the main queue on which the controller is built, used and destroyed, and the
// notify centre has a thread of its own. The test therefore reaches the controller through onMain.
constexpr int kCurlCouldNotConnect = 7;

// Answers every question of one app as the test says, from the main queue.
class AnsweringNotifier final : public MacAskNotifier {
 public:
  void start() override {}
  Authorization authorization() const override { return Authorization::authorized; }
  void setAsks(std::vector<FWAsk> asks) override {
    if (onAsks) onAsks(asks);
  }
  std::function<void(const std::vector<FWAsk>&)> onAsks;
};

TEST(FirewallWithFilterd, TheControllersAnswersReleaseOrRefuseHeldFlows) {
  if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
  FilterWorld world;
  ASSERT_EQ(world.failure(), "");
  const auto program = world.app("curl-asked");
  // Questions, rules and flow records name the app by this id, so the comparisons below depend on
  // its exact form.
  const std::string id = "path:" + program.string();
  firewall::FWRules enforce;
  enforce.mode = firewall::FWRules::Mode::enforce;
  world.writeRules(enforce);
  std::string why;
  ASSERT_TRUE(world.startDaemon(why)) << why;

  LoopMainQueue queue;
  std::thread mainThread([&] { queue.run(); });
  // Waits until f has run on the queue's thread, so f may capture the caller's locals by
  // reference. Called from that thread itself, it would wait forever.
  const auto onMain = [&](auto f) {
    std::promise<void> done;
    queue.post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  auto made = platform::linux_impl::InotifyNotifyCenter::create(world.sharedDirectory());
  ASSERT_TRUE(made) << made.error;
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> center = std::move(*made.value);
  center->startThread();

  AnsweringNotifier notifier;
  std::unique_ptr<LiveMacFirewall> fw;
  FWVerdict verdict = FWVerdict::allow;
  FWAnswer::Scope scope = FWAnswer::Scope::once;
  std::vector<std::string> answered;
  notifier.onAsks = [&](const std::vector<FWAsk>& asks) {
    // A question can be handed over again while it is pending, so an id already answered is
    // skipped.
    for (const auto& a : asks)
      if (a.app == id && std::find(answered.begin(), answered.end(), a.id) == answered.end()) {
        answered.push_back(a.id);
        // Posted, so the answer runs after this hand-over has returned and fw is set even if the
        // question came during construction. The question is captured by copy because the list may
        // be gone by then.
        queue.post([&, a] { fw->answer(a, verdict, scope); });
      }
  };
  onMain([&] {
    fw = std::make_unique<LiveMacFirewall>(LiveMacFirewall::Services{
        .queue = &queue, .store = world.store(), .group = FilterWorld::kGroup, .notify = center, .notifier = &notifier});
  });

  auto r = world.curl(program, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");

  onMain([&] {
    verdict = FWVerdict::block;
    scope = FWAnswer::Scope::host;
  });
  // The first answer was for once and left no rule, so the same address raises a new question.
  r = world.curl(program, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  std::vector<std::string> denied;
  onMain([&] { denied = fw->rules().apps.count(id) ? fw->rules().apps.at(id).denyHosts : std::vector<std::string>{}; });
  ASSERT_EQ(denied.size(), 1u);
  const auto saved = world.store()->loadRules(FilterWorld::kGroup);
  ASSERT_TRUE(saved.apps.count(id));
  EXPECT_EQ(saved.apps.at(id).denyHosts, denied);

  // Refused by the host rule at once: no new question.
  const auto questions = answered.size();
  const auto began = std::chrono::steady_clock::now();
  r = world.curl(program, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  const auto record = world.waitForFlow([&](const firewall::FWFlow& f) { return f.app == id && f.reason == "rule:host"; });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host, denied[0]);

  // The flows the filter logged reach the controller by its notification.
  std::string name;
  // Polls for at most about 6 s (300 waits of 20 ms).
  for (int i = 0; i < 300 && name.empty(); ++i) {
    onMain([&] {
      for (const auto& a : fw->apps())
        if (a.id == id) name = a.name;
    });
    if (name.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(name, "curl-asked");
  onMain([&] { EXPECT_EQ(answered.size(), questions); });

  // The controller must go while the queue still runs: after stop() this call could wait forever.
  // The join comes last, since destroying a joinable thread ends the process.
  onMain([&] { fw.reset(); });
  queue.stop();
  mainThread.join();
}

}  // namespace
}  // namespace sarn::app
