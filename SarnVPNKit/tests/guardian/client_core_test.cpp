// SarnSocketClient's Guardian calls against the real tunnel core, started in this process on the
// exit simulator, which relays to a local HTTP server; curl fetches through the core's SOCKS5 front.
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "exitsim/exitsim.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace sarn::kit;
using namespace std::chrono_literals;

constexpr std::size_t kBodyBytes = 4096;

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A plain HTTP server on loopback with one page.
class PageServer {
 public:
  PageServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kBodyBytes, 'x'), "text/plain");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!waitFor([this] { return server_.is_running(); })) ADD_FAILURE() << "the page server did not start";
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET through a SOCKS5 proxy that resolves names itself; the curl result and the body.
std::pair<CURLcode, std::string> fetch(const std::string& url, std::uint16_t socksPort) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return {rc, body};
}

std::optional<GuardianFlow> flowTo(const GuardianFlows& flows, const std::string& host) {
  for (const auto& f : flows.flows)
    if (f.host == host) return f;
  return std::nullopt;
}

TEST(GuardianCallsWithCore, FlowsUserRuleRefusalAndNotes) {
  PageServer page;
  sarn::exitsim::Options options;
  options.relay_allow = {{"127.0.0.1", page.port()}};
  sarn::exitsim::ExitSim sim(options);

  const auto& client = SarnSocketClient::shared();
  client.loadConfig(R"({"transport":{"sarnsocket":{"pubkey":")" + ss::noise::to_hex(sim.public_key()) +
                    R"(","upgrade_hosts":["exit.test"],"entries":[{"host":"127.0.0.1","port":)" +
                    std::to_string(sim.port()) + "}]}}}");
  const std::string started = client.start(0);
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  const std::uint16_t socks = client.socksPort();
  ASSERT_NE(socks, 0);

  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  for (int i = 0; i < 2; ++i) {
    const auto [rc, body] = fetch(url, socks);
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(body.size(), kBodyBytes);
  }
  // The flow table lists the destination with both connections and the page's bytes.
  std::optional<GuardianFlow> flow;
  EXPECT_TRUE(waitFor([&] {
    flow = flowTo(client.flows(), "127.0.0.1");
    return flow && flow->connections == 2 && flow->bytesDown >= static_cast<std::int64_t>(2 * kBodyBytes);
  })) << client.flowsJSON();
  ASSERT_TRUE(flow);
  EXPECT_GT(flow->bytesUp, 0);
  EXPECT_EQ(flow->ports, std::vector<std::int64_t>{page.port()});
  EXPECT_GE(flow->portBytes[page.port()], static_cast<std::int64_t>(2 * kBodyBytes));
  EXPECT_EQ(flow->blocked, 0);
  EXPECT_EQ(flow->totalBytes(), flow->bytesUp + flow->bytesDown + flow->udpBytes);

  // A user deny rule refuses the next connection and leaves a refused event of category "user".
  client.setBlockingEnabled(true);
  const std::string ruled = client.setUserRule("127.0.0.1", "deny");
  EXPECT_EQ(ruled.rfind("ok", 0), 0u) << ruled;
  const auto [rc, body] = fetch(url, socks);
  EXPECT_NE(rc, CURLE_OK);
  EXPECT_TRUE(body.empty());

  const GuardianSnapshot snapshot = client.guardianSnapshot();
  EXPECT_TRUE(snapshot.enabled);
  EXPECT_TRUE(snapshot.armed);
  EXPECT_EQ(snapshot.deny, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(snapshot.sessionTotal, 1);
  EXPECT_EQ(snapshot.byCategory, (std::map<std::string, std::int64_t>{{"user", 1}}));
  ASSERT_EQ(snapshot.recent.size(), 1u) << client.blockStatsJSON();
  const GuardianEvent& event = snapshot.recent.front();
  EXPECT_EQ(event.host, "127.0.0.1");
  EXPECT_EQ(event.port, page.port());
  EXPECT_EQ(event.category, "user");
  EXPECT_TRUE(event.refused);
  EXPECT_FALSE(snapshot.capsAcknowledged);

  // The refused connection counts against the flow; the legacy exit raises no notes.
  EXPECT_TRUE(waitFor([&] { return flowTo(client.flows(), "127.0.0.1").value_or(GuardianFlow{}).blocked == 1; }))
      << client.flowsJSON();
  EXPECT_EQ(client.drainNotesJSON(), "[]");

  // Categories off keeps the lists the core holds.
  EXPECT_EQ(client.setCategoriesOff(3), "ok:0:1");
  EXPECT_EQ(client.guardianSnapshot().deny, std::vector<std::string>{"127.0.0.1"});
  client.clearFlows();
  EXPECT_EQ(client.flows(), GuardianFlows::empty());
  client.clearBlockHistory();
  EXPECT_TRUE(client.guardianSnapshot().recent.empty());
  client.stop();
}

}  // namespace
