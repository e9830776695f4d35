// The first-party set as the real core's never-block entries: the core starts on the exit
// simulator with a configuration passed through withCoreExemptions, automatic rules name first-party
// hosts and one outside host, and only the outside one is refused.
#include "SarnVPNKit/guardian/first_party.hpp"
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "exitsim/exitsim.hpp"
#include "sarnsocket/byte_stream.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace sarn::kit;
using namespace std::chrono_literals;

// A one-page HTTP server on loopback. It binds in the constructor before its thread starts, so
// port() is valid as soon as the object exists.
class Page {
 public:
  Page() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("first-party", "text/plain"); });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits so that neither a fetch nor stop() comes before the server is listening. After ten
    // seconds it gives up silently, and the fetches then fail instead.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  ~Page() {
    // Stopping makes the listening call return, which lets the join finish. A std::thread
    // destroyed while still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An exit that carries every destination, whatever its name, to the page; it notes the names.
struct Destinations {
  // Guards hosts, which the exit's handler fills while the test runs and the test reads at the
  // end.
  std::mutex m;
  std::vector<std::string> hosts;
};

sarn::exitsim::Handler toPage(std::uint16_t port, std::shared_ptr<Destinations> seen) {
  // The closure shares ownership of the list. Captures live in the closure and not in the
  // coroutine frame, so the stored handler must outlive every session it serves.
  return [port, seen](sarn::exitsim::Session s) -> asio::awaitable<void> {
    const auto request = co_await s.transport->read_message();
    const auto dest = sarn::exitsim::parse_destination_request(request);
    if (!dest) co_return;
    {
      // The inner block releases the lock before the next co_await; a suspended coroutine must not
      // keep the mutex.
      std::lock_guard l(seen->m);
      seen->hosts.push_back(dest->host);
    }
    asio::ip::tcp::socket out(co_await asio::this_coro::executor);
    // The requested host and port are ignored, so the invented test names need no DNS and the
    // address needs no route.
    co_await out.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    auto page = ss::make_tcp_stream(std::move(out));
    co_await sarn::exitsim::relay(*s.transport, *page);
  };
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl aborts the transfer if the callback reports fewer bytes than it was given.
  return size * count;
}

// GET http://<host>/ through the core, the name resolved at the exit.
std::pair<CURLcode, std::string> fetchHost(const std::string& host, std::uint16_t socksPort) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://" + host + "/";
  // With socks5h curl passes the name on unresolved, so the core's rules see the host name and not
  // an address.
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return {rc, body};
}

TEST(FirstPartyWithCore, NeverBlockEntriesOutrankAutomaticRules) {
  // The page and the list are declared before the simulator, so they are destroyed after it and
  // its handler never outlives what it uses.
  Page page;
  auto seen = std::make_shared<Destinations>();
  sarn::exitsim::Options options;
  options.handler = toPage(page.port(), seen);
  sarn::exitsim::ExitSim sim(options);

  // The brand's domain and a WireGuard profile's exact host and address: nothing the core would
  // exempt by itself from the configuration.
  const std::string config = R"({"transport":{"sarnsocket":{"pubkey":")" + ss::noise::to_hex(sim.public_key()) +
                             R"(","upgrade_hosts":["exit.test"],"entries":[{"host":"127.0.0.1","port":)" +
                             std::to_string(sim.port()) + "}]}}}";
  // The brand's domain becomes a plain entry that also covers its subdomains. The profile's host
  // gets a leading "=" and matches only itself, and the ports are dropped from both endpoints.
  const auto set = FirstPartySet::build(config, {"fp.test"}, {R"({"endpoint":"exact.test:443","endpoints":["203.0.113.7:80"]})"});
  EXPECT_EQ(set.coreExemptEntries(), (std::vector<std::string>{"fp.test", "=exact.test", "203.0.113.7"}));

  const auto& client = SarnSocketClient::shared();
  // The exemptions travel inside the configuration, so they have to be added before it is loaded
  // and the core started.
  client.loadConfig(set.withCoreExemptions(config));
  const std::string started = client.start(0);
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  client.setBlockingEnabled(true);
  // All five hosts are named by a rule, so a first-party host can pass only because of its
  // exemption. The host below exact.test is there to show that the "=" entry does not reach
  // subdomains.
  const std::string rules = client.setAutoRules(
      R"({"rules":[{"host":"www.fp.test","ttl_secs":600,"label":"fp"},{"host":"exact.test","ttl_secs":600,"label":"fp"},)"
      R"({"host":"203.0.113.7","ttl_secs":600,"label":"fp"},{"host":"outside.test","ttl_secs":600,"label":"bad"},)"
      R"({"host":"sub.exact.test","ttl_secs":600,"label":"below-exact"}]})");
  ASSERT_EQ(rules.rfind("ok", 0), 0u) << rules;

  struct Case {
    std::string host;
    bool passes;
  } cases[] = {{"www.fp.test", true}, {"exact.test", true}, {"203.0.113.7", true}, {"outside.test", false},
               {"sub.exact.test", false}};
  for (const auto& c : cases) {
    const auto [rc, body] = fetchHost(c.host, client.socksPort());
    if (c.passes) {
      EXPECT_EQ(rc, CURLE_OK) << c.host << ": " << curl_easy_strerror(rc);
      EXPECT_EQ(body, "first-party") << c.host;
    } else {
      // Only failure is checked, not a particular curl error, and the events below show that the
      // core was the one refusing.
      EXPECT_NE(rc, CURLE_OK) << c.host;
    }
  }

  std::vector<std::string> autoHosts;
  for (const auto& e : client.guardianSnapshot().recent) {
    EXPECT_EQ(e.category, "auto") << e.host;
    EXPECT_TRUE(e.refused);
    autoHosts.push_back(e.host);
  }
  // Sorted so that the check does not depend on the order in which recent lists its events.
  std::sort(autoHosts.begin(), autoHosts.end());
  EXPECT_EQ(autoHosts, (std::vector<std::string>{"outside.test", "sub.exact.test"}));
  {
    std::lock_guard l(seen->m);
    // Refused hosts are missing here, so they were stopped before the exit. The others appear once
    // each, in the order of the fetches.
    EXPECT_EQ(seen->hosts, (std::vector<std::string>{"www.fp.test", "exact.test", "203.0.113.7"}));
  }
  // The client is shared by the whole process, so it is stopped here, while the simulator still
  // exists, and does not stay running for a later test.
  client.stop();
}

}  // namespace
