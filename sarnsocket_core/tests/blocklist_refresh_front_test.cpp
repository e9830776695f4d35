// The block-list fetch through the core's own SOCKS5 front: the front carries the download over a
// carrier to the exit simulator, which relays it to a cpp-httplib server on loopback.
#include "policy_test_util.hpp"

#include "exitsim/exitsim.hpp"
#include "runtime/runtime.hpp"
#include "sarnsocket/blocklist_refresh.hpp"
#include "sarnsocket/socks5.hpp"
#include "loopback_front.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/scoped_thread.hpp>
#include <httplib.h>

#include <thread>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;
using tcp = asio::ip::tcp;

using ss::testing::Front;

class RefreshThroughFront : public ss::testing::RefreshTest {
 protected:
  sarn::rt::Runtime rt{4, 1, "refresh-front"};
};

TEST_F(RefreshThroughFront, FirstFetchRevalidationAndChange) {
  httplib::Server svr;
  std::mutex m;
  std::string etag = "\"e1\"";
  std::string body = R"({"version":4,"block":{"Ads":["ads.test"]}})";
  svr.Get("/bl.json", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    res.set_header("ETag", etag);
    res.set_content(body, "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  sarn::testing::ScopedThread t([&] { svr.listen_after_bind(); }, [&] { svr.stop(); });
  ASSERT_TRUE(sarn::testing::eventually([&] { return svr.is_running(); }));

  sarn::exitsim::Options o;
  o.relay_allow = {{"127.0.0.1", static_cast<std::uint16_t>(port)}};  // the exit resolves names itself
  sarn::exitsim::ExitSim sim(o);
  Front front(rt, std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, false));

  RefreshSettings s{"http://127.0.0.1:" + std::to_string(port) + "/bl.json", 21600, 2097152, front.port()};
  auto r = rt.block_on(refresh_once(s));
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "ok:1:0:0");
  EXPECT_EQ(snapshot(SHIPPED)->etag, "\"e1\"");
  EXPECT_EQ(snapshot(SHIPPED)->version, 4u);

  r = rt.block_on(refresh_once(s));
  EXPECT_EQ(r.text, "not modified");

  {
    std::lock_guard l(m);
    etag = "\"e2\"";
    body = R"(["a.test","b.test","10.0.0.0/8"])";
  }
  r = rt.block_on(refresh_once(s));
  EXPECT_EQ(r.text, "ok:2:1:0");
  EXPECT_EQ(snapshot(SHIPPED)->etag, "\"e2\"");

  // The download is a flow of the front like any other.
  auto flows = nlohmann::json::parse(flows::to_json());
  ASSERT_FALSE(flows["flows"].empty());
  EXPECT_EQ(flows["flows"][0]["host"], "127.0.0.1");
  EXPECT_EQ(flows["flows"][0]["connections"], 3);

  // The download is an ordinary client of the front: a list naming its host refuses it too.
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"(["127.0.0.1"])"), "ok:0:1:0");
  r = rt.block_on(refresh_once(s));
  EXPECT_EQ(r.text, "socks refused: rep=2");

}

}  // namespace
}  // namespace ss::blocklist
