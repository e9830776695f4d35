// WgtcpClient against a scripted service: reply handling, string release, the key-pair split.
#include "SarnVPNKit/wgtcp_client.hpp"
#include "fake_wgtcp.hpp"

#include <gtest/gtest.h>

using sarn::kit::WgtcpClient;

namespace {

class WgtcpClientTest : public ::testing::Test {
 protected:
  // The fake's state is global, so replies and counters left by another test have to be cleared
  // before each one.
  void SetUp() override { fakewgtcp::reset(); }
  void TearDown() override {
    // Checked after each test, so any call that forgets to release a reply, or releases a wrong
    // one, fails the test that made it.
    EXPECT_EQ(fakewgtcp::live_strings(), 0u) << "every string is released";
    EXPECT_EQ(fakewgtcp::state().bad_releases, 0u);
    fakewgtcp::reset();
  }
  fakewgtcp::State& fake() { return fakewgtcp::state(); }
};

struct SplitCase {
  std::optional<std::string> reply;  // none: the service returns no string
  std::optional<std::pair<std::string, std::string>> pair;
};

// Leading colons are skipped, the first colon after that ends the private part, and the rest is
// kept as it is: "::a:b" gives "a" and "b", while "a::b" gives "a" and ":b". Both parts must be
// non-empty. Replies starting with "err:" are refused first, or "err:boom" would pass for a pair.
TEST_F(WgtcpClientTest, KeyPairSplitTable) {
  const std::vector<SplitCase> cases = {
      {"err:boom", std::nullopt},
      {"err:", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"abc", std::nullopt},
      {"abc:", std::nullopt},
      {":", std::nullopt},
      {"::", std::nullopt},
      {"priv:pub", std::pair{"priv", "pub"}},
      {"a:b:c", std::pair{"a", "b:c"}},
      {":a:b", std::pair{"a", "b"}},
      {"::a:b", std::pair{"a", "b"}},
      {"a::b", std::pair{"a", ":b"}},
      {"a:\xff", std::pair{"a", "\xef\xbf\xbd"}},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<null>"));
    fake().replies["wgtcp_generate_keypair"] = c.reply;
    auto got = WgtcpClient::shared().generateKeypair();
    // An assertion is needed here because c.pair is dereferenced below whenever a pair was
    // returned.
    ASSERT_EQ(got.has_value(), c.pair.has_value());
    if (got) {
      EXPECT_EQ(got->privateKey, c.pair->first);
      EXPECT_EQ(got->publicKey, c.pair->second);
    }
  }
  // The table has 14 cases and one of them returns no string, which leaves 13 to release.
  EXPECT_EQ(fake().released, 13u);  // every string handed out, none for the null reply
}

TEST_F(WgtcpClientTest, StartPassesTextsAndReturnsTheReplyUnchanged) {
  fake().replies["wgtcp_start"] = "err:already-running";
  EXPECT_EQ(WgtcpClient::shared().start(R"({"a":1})", 1085), "err:already-running");
  ASSERT_EQ(fake().start_args.size(), 1u);
  EXPECT_EQ(fake().start_args[0].first, R"({"a":1})");
  EXPECT_EQ(fake().start_args[0].second, 1085);
  // A missing reply becomes an empty text, so a caller of start() or status() does not have to
  // handle null.
  fake().replies["wgtcp_start"] = std::nullopt;
  EXPECT_EQ(WgtcpClient::shared().start("{}", 1), "");
}

TEST_F(WgtcpClientTest, StatusRunningAndStop) {
  fake().replies["wgtcp_status"] = "failed: carrier never reached the server";
  EXPECT_EQ(WgtcpClient::shared().status(), "failed: carrier never reached the server");
  fake().replies["wgtcp_status"] = std::nullopt;
  EXPECT_EQ(WgtcpClient::shared().status(), "");
  EXPECT_FALSE(WgtcpClient::shared().isRunning());
  fake().running = true;
  EXPECT_TRUE(WgtcpClient::shared().isRunning());
  WgtcpClient::shared().stop();
  // Stopping returns nothing to check, so the fake's call log shows that the request reached the
  // service.
  EXPECT_EQ(fake().calls.back(), "wgtcp_stop");
}

}  // namespace
