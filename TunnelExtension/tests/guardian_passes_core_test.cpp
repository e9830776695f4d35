// The scoring pass end to end: the real tunnel core, started in this process on the exit simulator,
// carries two fetches to named hosts; the pass sends both names to the local scoring service through
// the core's SOCKS port (resolved at the exit), the flagged host becomes an automatic rule the core
// enforces on the next connection, and its alert lands in the shared directory's notification spool.
#include "TunnelExtension/guardian_passes.hpp"
#include "TunnelExtension/serial_queue.hpp"

#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <platform/linux/notification_spool.hpp>
#include <runtime/testing/eventually.hpp>

#include "exitsim/exitsim.hpp"
#include "scoring_service/scoring_service.hpp"
#include "test_support.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

namespace sarn::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const kit::SarnSocketClient& core() { return kit::SarnSocketClient::shared(); }

platform::HttpResult fetchThroughCore(std::uint16_t socksPort, const std::string& host, std::uint16_t port) {
  platform::HttpRequest request;
  request.url = "http://" + host + ":" + std::to_string(port) + "/page";
  request.limits.connect = request.limits.idle = 5s;
  request.limits.total = 10s;
  return platform::HttpSession::tunnelSession(socksPort)->perform(request);
}

TEST(GuardianPassesThroughCore, FlaggedHostIsRefusedAlertedAndLogged) {
  kit::test::InstalledBrand brand;
  brand.store()->setObject(kit::Object(std::string("cid-e2e")), "cid");
  // A relay in the user's session holds the spool, with a notification server: alerts may be posted.
  // (The daemon makes the spool directory at its first post; the relay takes it before that here.)
  const auto spoolDir = brand.dir() / platform::linux_impl::NotificationSpool::directoryName;
  ASSERT_EQ(::mkdir(spoolDir.c_str(), 02770), 0);
  ASSERT_EQ(::chmod(spoolDir.c_str(), 02770), 0);
  auto relay = platform::linux_impl::SpoolConsumer::take(brand.dir());
  ASSERT_TRUE(relay.consumer) << relay.why;
  ASSERT_EQ(relay.consumer->publish({.server = true, .pid = ::getpid(), .at = platform::Date::now().since(platform::Date::fromUnix(0))}),
            "");

  scoring::ScoringService service{[] {
    scoring::Options o;
    o.verdicts["tracker.example"] = {{"verdict", "blocked"}, {"score", 93}, {"label", "Tracker"}};
    return o;
  }()};
  ASSERT_TRUE(kit::GuardianEndpoints::setBaseForTesting("http", "score.test", service.port()));
  // Every name lives at the exit only; the scoring service answers the fetches too (with a 404).
  const std::vector<exitsim::Destination> allow = {
      {"score.test", service.port()}, {"tracker.example", service.port()}, {"news.example", service.port()}};
  exitsim::Options eo;
  eo.relay_allow = allow;
  eo.names = {{"score.test", "127.0.0.1"}, {"tracker.example", "127.0.0.1"}, {"news.example", "127.0.0.1"}};
  exitsim::ExitSim exit(eo);
  core().loadConfig(R"({"transport":{"sarnsocket":{"pubkey":")" + ss::noise::to_hex(exit.public_key()) +
                    R"(","upgrade_hosts":["exit.test"],"entries":[{"host":"127.0.0.1","port":)" +
                    std::to_string(exit.port()) + "}]}}}");
  core().setBlockingEnabled(true);  // as the daemon does at engine start
  const std::string started = core().start(0);
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  struct Stop {
    ~Stop() { core().stop(); }
  } stopCore;
  const std::uint16_t socks = core().socksPort();
  ASSERT_NE(socks, 0);

  for (const char* host : {"tracker.example", "news.example"}) {
    const auto r = fetchThroughCore(socks, host, service.port());
    ASSERT_TRUE(r.ok()) << host << ": " << r.error->description;
  }
  ASSERT_TRUE(testing::eventually([] { return core().flows().flows.size() >= 2; }, 10s)) << core().flowsJSON();

  asio::thread_pool pool(2);
  SerialQueue queue("tunnel.guardian", pool.get_executor());
  std::mutex logMutex;
  std::vector<std::string> logs;
  GuardianPassRunner::Options o{.queue = queue.strand(), .blocking = pool.get_executor()};
  o.firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); };
  o.log = [&](std::string_view line) {
    std::lock_guard lock(logMutex);
    logs.emplace_back(line);
  };
  auto passes = GuardianPassRunner::create(std::move(o));
  queue.sync([&] {
    passes->beginRun();
    passes->scorePass();
  });
  const std::string done = "guardian score: 2 scored, 1 flagged";
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(logMutex);
        return std::find(logs.begin(), logs.end(), done) != logs.end();
      },
      20s))
      << ::testing::PrintToString(logs);

  // The service got both names, through the tunnel.
  const auto requests = service.requests();
  const auto scored = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.path == scoring::kScorePath; });
  ASSERT_NE(scored, requests.end());
  std::set<std::string> names;
  const json body = json::parse(scored->body);
  for (const auto& h : body["hosts"]) names.insert(h["host"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"news.example", "tracker.example"}));
  EXPECT_EQ(body["cid"], "cid-e2e");

  // The core now refuses the flagged host and still carries the other.
  const auto refused = fetchThroughCore(socks, "tracker.example", service.port());
  EXPECT_FALSE(refused.ok()) << refused.response->status << ::testing::PrintToString(logs);
  const auto allowed = fetchThroughCore(socks, "news.example", service.port());
  EXPECT_TRUE(allowed.ok()) << allowed.error->description;

  // One "flagged" alert in the spool.
  const auto entries = relay.consumer->drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "guardian-flagged-tracker.example");

  queue.sync([&] { passes->stop(); });
  pool.join();
}

}  // namespace
}  // namespace sarn::tunnel
