// A firewall controller over a temporary shared directory and the real FirewallStore, on a
// manual main queue whose time is also the controller's clock, with a recording notify centre,
// ask notifier and app directory.
#pragma once

#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/memory_app_directory.hpp>

#include <FirewallModel/names.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace sarn::app::testing {

// Sets up a controller whose surroundings a test can hold still. A test first puts files in the
// directory with save(), askFile() or write(), then calls make(), because the controller reads
// them when it is built. After that it moves time through the queue, completes extension requests
// by hand, and looks at the files, the notify centre's posts and the notifier's lists. The
// controller's callbacks point back into the world, so the world must outlive it.
inline constexpr const char* kGroup = "group.test.firewall";
// Noon UTC of 14 November 2023.
inline constexpr double kStartUnix = 1'699'963'200.0;

// The directory is a parameter so that a test can use a real shared directory in place of the
// fixed one. The last argument is a lookup that finds nothing for any name.
inline std::shared_ptr<kit::BrandRuntime> firewallRuntime(std::shared_ptr<platform::SharedDirectory> dir) {
  auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
      {"BrandID", "sarnvpn"}, {"BrandDisplayName", "SarnVPN"}, {"BrandAppGroup", kGroup},
      {"BrandTunnelBundleID", "t"}, {"BrandKeychainGroup", "k"}});
  return std::make_shared<kit::BrandRuntime>(bundle, std::move(dir), [](std::string_view) { return std::optional<std::string>(); });
}

// Configuration loads, saves and starts that the test completes, in the order asked; each call
// is written down ("load filter", "save proxy", "start proxy").
class ScriptedExtensions final : public ExtensionControl {
 public:
  // The completion is stored and not called, so the controller stays in its waiting state until
  // the test calls complete().
  void load(Service service, Completion done) override {
    calls.push_back("load " + name(service));
    loads[service].push_back(std::move(done));
  }
  void saveEnabled(Service service, Done done) override {
    calls.push_back("save " + name(service));
    saves[service].push_back(std::move(done));
  }
  void start(Service service, Done done) override {
    calls.push_back("start " + name(service));
    starts[service].push_back(std::move(done));
  }
  // Gives false if no load of this service is waiting. The save and start versions do the same,
  // and with no error given they report success.
  bool complete(Service service, Loaded loaded) { return finish(loads, service, std::move(loaded)); }
  bool completeSave(Service service, std::optional<std::string> error = std::nullopt) {
    return finish(saves, service, std::move(error));
  }
  bool completeStart(Service service, std::optional<std::string> error = std::nullopt) {
    return finish(starts, service, std::move(error));
  }
  static std::string name(Service s) { return s == Service::filter ? "filter" : "proxy"; }

  std::vector<std::string> calls;
  // One queue for each service, so filter and proxy requests can be completed independently,
  // oldest first.
  std::map<Service, std::deque<Completion>> loads;
  std::map<Service, std::deque<Done>> saves;
  std::map<Service, std::deque<Done>> starts;

 private:
  template <typename Queue, typename Value>
  static bool finish(Queue& queues, Service service, Value value) {
    auto& q = queues[service];
    if (q.empty()) return false;
    // Taken off the queue before it is called, because the callback may make or complete further
    // requests. Left at the front, it could be run a second time by a nested completion.
    auto done = std::move(q.front());
    q.pop_front();
    done(std::move(value));
    return true;
  }
};

// The order of the members matters: the runtime is built from the shared directory, the store from
// the runtime, and queueStart from the queue. Services hold the addresses of the queue, the
// notifier and the world itself, so a world must not be moved once make() has been called.
struct FirewallWorld {
  platform::testing::TempDir dir{"sarn-fwapp"};
  std::shared_ptr<platform::testing::FixedSharedDirectory> shared =
      std::make_shared<platform::testing::FixedSharedDirectory>(dir.path());
  std::shared_ptr<kit::BrandRuntime> runtime = firewallRuntime(shared);
  // Files are limited to 1 MiB (1 << 20 bytes), and the short lock retry keeps a failing lock from
  // slowing a test.
  std::shared_ptr<firewall::FirewallStore> store = std::make_shared<firewall::FirewallStore>(
      runtime, firewall::FirewallStore::Options{.maxFileBytes = 1 << 20, .lockRetry = {3, std::chrono::milliseconds(1)}});
  ManualMainQueue queue;
  const MainQueue::Clock::time_point queueStart = queue.now();
  std::shared_ptr<platform::testing::RecordingNotifyCenter> notify = std::make_shared<platform::testing::RecordingNotifyCenter>();
  RecordingAskNotifier notifier;
  std::shared_ptr<MemoryAppDirectory> apps = std::make_shared<MemoryAppDirectory>();
  std::shared_ptr<ScriptedExtensions> extensions = std::make_shared<ScriptedExtensions>();
  std::vector<std::string> firstParty{"sarnvpn.example", "=api.sarnvpn.example"};
  // Lets a test see that the controller asked for the first-party list again.
  int firstPartyReads = 0;

  // Unix seconds on the controller's clock.
  double now() const {
    // Time stands still until the queue is advanced: after 5 s this gives 1,699,963,205.
    return kStartUnix + std::chrono::duration<double>(queue.now() - queueStart).count();
  }

  // The clock and the first-party list are read at each call, so a test may change them after the
  // controller is made.
  LiveMacFirewall::Services services() {
    return {.queue = &queue,
            .store = store,
            .group = kGroup,
            .notify = notify,
            .defaults = [r = runtime] { return r->defaults(); },
            .notifier = &notifier,
            .apps = apps,
            .extensions = extensions,
            .now = [this] { return platform::Date::fromUnix(now()); },
            .firstParty = [this] {
              ++firstPartyReads;
              return firstParty;
            },
            .startOfDay = {}};
  }
  std::unique_ptr<LiveMacFirewall> make() { return std::make_unique<LiveMacFirewall>(services()); }

  // Bypasses the store, so a file can hold bytes that the store would not write.
  void write(std::string_view name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  template <typename T>
  void save(const T& value, std::string_view name) {
    // A failed ASSERT returns from save() only; the calling test is marked failed but goes on.
    ASSERT_TRUE(store->save(value, name, kGroup));
  }
  template <typename T>
  std::optional<T> load(std::string_view name) {
    // A file that is absent or cannot be loaded gives an empty result, and the reason is dropped.
    return store->load<T>(name, kGroup).value;
  }

  // The age counts seconds back from the controller's clock, so a larger age means an older
  // question.
  firewall::FWAsk ask(std::string id, double age, std::string app = "org.example.Browser", std::string host = "example.com") {
    return {.id = std::move(id), .at = now() - age, .app = std::move(app), .pid = 42, .host = std::move(host),
            .address = "192.0.2.7", .port = 443, .udp = false};
  }
  // Replaces the whole asks file and posts no notification.
  void askFile(std::vector<firewall::FWAsk> pending, std::vector<firewall::FWAnswer> answers = {}) {
    save(firewall::FWAsks{.pending = std::move(pending), .answers = std::move(answers)}, firewall::files::asks);
  }
};

}  // namespace sarn::app::testing
