// SarnSocketClient against a scripted core: texts in and out, releases, and the status field.
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "fake_core.hpp"

#include <gtest/gtest.h>

namespace {

using sarn::kit::SarnSocketClient;

// The checks for releases sit in TearDown, so each test of this fixture also proves that the
// strings it received went back to the core once. The core's record is cleared before and after,
// since it is shared by the whole process.
class ClientWithFakeCore : public ::testing::Test {
 protected:
  void SetUp() override { fakecore::reset(); }
  void TearDown() override {
    EXPECT_EQ(fakecore::live_strings(), 0u) << "a string was not released";
    EXPECT_EQ(fakecore::state().bad_releases, 0u) << "a string was released twice or was not the core's";
    fakecore::reset();
  }
  const SarnSocketClient& client = SarnSocketClient::shared();
};

TEST_F(ClientWithFakeCore, OneInstance) { EXPECT_EQ(&SarnSocketClient::shared(), &client); }

// Without a scripted reply the core hands out no string at all. The client turns that into an
// empty text and must not release anything, hence the count of 0.
TEST_F(ClientWithFakeCore, NoStringGivesEmptyText) {
  EXPECT_EQ(client.start(1080), "");
  EXPECT_EQ(client.raceStatus(), "");
  EXPECT_EQ(client.carriers(), "");
  EXPECT_EQ(client.runDiagnostics(), "");
  EXPECT_EQ(client.connectionStatus(), "");
  EXPECT_EQ(client.activeCarrier(), "");
  EXPECT_EQ(client.unsealConfig("x", "y"), "");
  EXPECT_EQ(fakecore::state().released, 0u);
}

TEST_F(ClientWithFakeCore, RepliesPassUnchangedAndAreReleasedOnce) {
  auto& s = fakecore::state();
  s.replies["ss_start"] = "err:already running";
  s.replies["ss_get_race_status"] = "won:1.2.3.4:80";
  s.replies["ss_carriers"] = "[]";
  s.replies["ss_run_diagnostics"] = R"({"endpoints":[],"region":"","running":false})";
  EXPECT_EQ(client.start(1085), "err:already running");
  EXPECT_EQ(client.raceStatus(), "won:1.2.3.4:80");
  EXPECT_EQ(client.carriers(), "[]");
  EXPECT_EQ(client.runDiagnostics(), R"({"endpoints":[],"region":"","running":false})");
  // Four calls with a reply give four strings, and the same number must come back.
  EXPECT_EQ(s.handed_out, 4u);
  EXPECT_EQ(s.released, 4u);
  // The fake core records arguments as text, so the port appears as "1085".
  EXPECT_EQ(s.calls.front().second, std::vector<std::string>{"1085"});
}

// Each ill-formed piece becomes one U+FFFD: the cut-off sequence E2 82 counts as a single piece,
// while C0 and 80 are one each because C0 can never begin a character. Valid text such as "café"
// passes unchanged.
TEST_F(ClientWithFakeCore, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {{"ok:\xff", "ok:\xEF\xBF\xBD"},
               {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
               {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"caf\xC3\xA9", "caf\xC3\xA9"}};
  for (const auto& c : cases) {
    fakecore::state().replies["ss_get_race_status"] = c.reply;
    EXPECT_EQ(client.raceStatus(), c.want);
  }
  // One string per case. It has to be released even when the caller gets a repaired copy.
  EXPECT_EQ(fakecore::state().released, 4u);
}

// The carrier is taken out of the JSON of the connection status. A missing field, a value that is
// not a text, an array, broken JSON or no reply all read as no carrier, and none of them is an
// error.
TEST_F(ClientWithFakeCore, ActiveCarrierReadsTheStatusField) {
  struct Case {
    std::optional<std::string> status;
    std::string want;
  } cases[] = {
      {R"({"carrier":"http:10.0.0.1:443","running":true})", "http:10.0.0.1:443"},
      {R"({"carrier":"","running":false})", ""},
      {R"({"running":true})", ""},
      {R"({"carrier":7})", ""},
      {R"({"carrier":null})", ""},
      {R"(["carrier"])", ""},
      {"not json", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fakecore::state().replies["ss_connection_status"] = c.status;
    EXPECT_EQ(client.activeCarrier(), c.want) << c.status.value_or("<null>");
  }
}

TEST_F(ClientWithFakeCore, ArgumentsInOrderAndCutAtNul) {
  auto& s = fakecore::state();
  s.replies["ss_unseal_config"] = "{}";
  EXPECT_EQ(client.unsealConfig("SEALED", "abcdef"), "{}");
  // The length is given because a view made from the bare literal would end at the NUL: 7 bytes of
  // JSON, the NUL and "tail" make 12. The core receives C strings, so what follows the NUL does
  // not arrive.
  client.loadConfig(std::string_view("{\"a\":1}\0tail", 12));
  client.setRegion("DE");
  client.setClientId("cid");
  client.setTimezone("Europe/Berlin");
  client.setCdnAllowed(true);
  client.setCdnAllowed(false);
  client.setApp(std::string_view("orvalis\0x", 9));
  client.stop();
  // The complete record is compared, so an additional, missing or reordered call fails as well.
  // The flags arrive as 1 and 0.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"ss_unseal_config", {"SEALED", "abcdef"}},
      {"ss_load_config", {"{\"a\":1}"}},
      {"ss_set_region", {"DE"}},
      {"ss_set_client_id", {"cid"}},
      {"ss_set_timezone", {"Europe/Berlin"}},
      {"ss_set_cdn_allowed", {"1"}},
      {"ss_set_cdn_allowed", {"0"}},
      {"ss_set_app", {"orvalis"}},
      {"ss_stop", {}},
  };
  EXPECT_EQ(s.calls, want);
}

// These two return plain values, so there is no string to convert or release.
TEST_F(ClientWithFakeCore, ScalarsComeStraightThrough) {
  fakecore::state().running = true;
  fakecore::state().port = 1085;
  EXPECT_TRUE(client.isRunning());
  EXPECT_EQ(client.socksPort(), 1085);
}

}  // namespace
