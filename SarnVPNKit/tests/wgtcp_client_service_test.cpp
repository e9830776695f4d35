// WgtcpClient linked with the real service: the calls that need no server.
#include "SarnVPNKit/wgtcp_client.hpp"

#include <gtest/gtest.h>

using sarn::kit::WgtcpClient;

TEST(WgtcpClientService, KeyPairsAndLifecycleTexts) {
  auto& c = WgtcpClient::shared();
  auto a = c.generateKeypair();
  auto b = c.generateKeypair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->privateKey.size(), 44u);
  EXPECT_EQ(a->publicKey.size(), 44u);
  EXPECT_NE(a->privateKey, b->privateKey);
  EXPECT_EQ(c.status(), "");
  // "{" is broken JSON, so start fails without a server. The failure stays in status() until
  // stop() replaces it. The client is shared, so the empty status above relies on no earlier start
  // in this process.
  EXPECT_EQ(c.start("{", 1080).rfind("err:config:", 0), 0u);
  EXPECT_EQ(c.status().rfind("failed: config:", 0), 0u);
  EXPECT_FALSE(c.isRunning());
  c.stop();
  EXPECT_EQ(c.status(), "stopped");
}
