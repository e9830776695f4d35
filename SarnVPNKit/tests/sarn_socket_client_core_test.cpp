// SarnSocketClient over the real core.
#include "SarnVPNKit/sarn_socket_client.hpp"

#include <gtest/gtest.h>

namespace {

using sarn::kit::SarnSocketClient;

// The client is shared and keeps what it was given, so the order of the steps matters. loadConfig
// reports nothing itself; a bad configuration only shows in the result of start.
TEST(ClientWithCore, StatusBeforeStartAndRefusals) {
  const auto& client = SarnSocketClient::shared();
  EXPECT_EQ(client.connectionStatus(), R"({"carrier":"","running":false})");
  EXPECT_EQ(client.activeCarrier(), "");
  EXPECT_EQ(client.raceStatus(), "");
  EXPECT_FALSE(client.isRunning());
  EXPECT_EQ(client.socksPort(), 0);
  EXPECT_EQ(client.carriers(), "[]");
  EXPECT_EQ(client.start(1080), "err:no config loaded \u2014 call loadConfig() first");
  client.loadConfig(R"({"transport":{"sarnsocket":{"pubkey":"00"}}})");
  // Two hex digits make one byte. The 64 digits in the next configuration make the required 32.
  EXPECT_EQ(client.start(1080), "err:pubkey must be 32 bytes, got 1");
  client.setRegion("DE");
  client.loadConfig(R"({"transport":{"sarnsocket":{"pubkey":")" + std::string(64, '0') +
                    R"(","entries":[{"host":"192.0.2.1"}]}}})");
  // The entry names no port, and 80 is filled in.
  EXPECT_EQ(client.runDiagnostics(), R"({"endpoints":["192.0.2.1:80"],"region":"DE","running":false})");
  EXPECT_EQ(client.unsealConfig("@@", ""), "err:bad-base64");
  client.stop();
}

}  // namespace
