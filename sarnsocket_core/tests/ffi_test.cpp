// The C interface: argument and result conversions, the fault guard and the texts of each function.
#include "sarnsocket.h"

#include "sarnsocket/ffi.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/unseal.hpp"

#include "seal_test_util.hpp"

#include <runtime/log.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/c_string.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

namespace {

using namespace ss;

// Takes ownership of a returned string.
std::string take(char* s) {
  // EXPECT, because a fatal assertion needs a function that returns void. A null result is
  // reported and the fallback text takes its place.
  EXPECT_NE(s, nullptr);
  return sarn::take(s, ss_free_string, "<null>");
}

// 64 hex digits, that is 32 bytes. The configuration without entries in StartRefusals uses the
// same key, so the missing endpoints are what gets it refused.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The second entry has no port on purpose: the diagnostics must show it with the default, 80.
std::string usable_config() {
  return R"({"transport":{"sarnsocket":{"pubkey":")" + kKey +
         R"(","entries":[{"host":"192.0.2.1","port":443},{"host":"2001:db8::1"}]}}})";
}

// Every line, for the duration of a test.
struct LogCapture : sarn::testing::LogCapture {
  // Trace is the lowest level, so a test that expects no lines covers quiet messages as well.
  LogCapture() : sarn::testing::LogCapture(sarn::log::Level::trace) {}
};

// The functions under test act on one process-wide core, so every test begins by stopping it and
// clearing the settings that an earlier one stored.
class Ffi : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_stop();
    // Waits for a run to wind down before the state is touched. If that takes over 10 s, the fatal
    // assertion keeps the test body from running.
    ASSERT_TRUE(core::process_core().wait_idle(std::chrono::seconds(10)));
    core::process_core().state().config.clear();
    core::process_core().state().region.clear();
    core::process_core().state().time_zone.clear();
    core::process_core().state().race_status.clear();
    core::process_core().state().active_carrier.clear();
    core::process_core().state().set_client_id("client-1");
  }
};

TEST_F(Ffi, BeforeAnyStart) {
  EXPECT_EQ(take(ss_connection_status()), R"({"carrier":"","running":false})");
  EXPECT_EQ(take(ss_get_race_status()), "");
  EXPECT_EQ(take(ss_get_active_carrier()), "");
  EXPECT_EQ(ss_socks_port(), 0);
  EXPECT_FALSE(ss_is_running());
  // Freeing null is allowed, so a host need not check before it releases a result.
  ss_free_string(nullptr);
}

TEST_F(Ffi, CarriersAndDiagnostics) {
  LogCapture log;
  EXPECT_EQ(take(ss_carriers()), "[]");
  EXPECT_EQ(take(ss_run_diagnostics()), R"({"endpoints":[],"region":"","running":false})");
  bool warned = false;
  // Searches for the one warning instead of comparing the whole log, so other lines may appear
  // beside it.
  for (const auto& l : log.lines())
    warned |= l.level == sarn::log::Level::warn && l.target == "sarnsocket_core::ffi" &&
              l.message == "[SS] ss_carriers: no usable config \u2014 empty carrier list";
  EXPECT_TRUE(warned);

  ss_load_config(usable_config().c_str());
  // "auto" must reach the results as an empty region, whereas a real code such as "DE" below is
  // passed on as given.
  ss_set_region("auto");
  EXPECT_EQ(take(ss_carriers()),
            R"j([{"desc":"Web (port 80)","id":"http","name":"HTTP","region":"","transport":"http"}])j");
  EXPECT_EQ(take(ss_run_diagnostics()),
            R"({"endpoints":["192.0.2.1:443","2001:db8::1:80"],"region":"","running":false})");
  ss_set_region("DE");
  EXPECT_EQ(take(ss_carriers()),
            R"j([{"desc":"Web (port 80)","id":"http","name":"HTTP","region":"DE","transport":"http"}])j");
  EXPECT_EQ(take(ss_run_diagnostics()),
            R"({"endpoints":["192.0.2.1:443","2001:db8::1:80"],"region":"DE","running":false})");
  // A plan failure empties both.
  ss_load_config(R"({"transport":{"sarnsocket":{"pubkey":"00"}}})");
  // The bad configuration has replaced the good one, so both lists are empty instead of showing
  // the earlier endpoints. The region is stored separately and stays.
  EXPECT_EQ(take(ss_carriers()), "[]");
  EXPECT_EQ(take(ss_run_diagnostics()), R"({"endpoints":[],"region":"DE","running":false})");
}

TEST_F(Ffi, TextArguments) {
  // Region: "auto" is stored but read as none; null, empty and invalid UTF-8 clear.
  ss_set_region("auto");
  // The raw field keeps "auto" while get_region() reports no region; code that needs the effective
  // value has to go through the getter.
  EXPECT_EQ(core::process_core().state().region.get(), "auto");
  EXPECT_EQ(core::process_core().state().get_region(), std::nullopt);
  for (const char* clearing : {static_cast<const char*>(nullptr), "", "\xff\xfe"}) {
    // Set again in each round, so every clearing value is shown to remove something.
    ss_set_region("FR");
    ss_set_region(clearing);
    EXPECT_EQ(core::process_core().state().region.get(), std::nullopt);
  }
  // Client id: empty, null and invalid keep the previous one.
  ss_set_client_id("abc");
  // The client id follows the opposite rule to the region: input that cannot be used leaves the
  // old id in place.
  ss_set_client_id("");
  ss_set_client_id(nullptr);
  ss_set_client_id("\xc3");
  EXPECT_EQ(core::process_core().state().client_id(), "abc");
  // Time zone: the empty text clears.
  ss_set_timezone("Europe/Berlin");
  EXPECT_EQ(core::process_core().state().get_timezone(), "Europe/Berlin");
  ss_set_timezone(nullptr);
  // Here a cleared value reads as empty text, not as an absent one.
  EXPECT_EQ(core::process_core().state().get_timezone(), "");
  // CDN switch.
  ss_set_cdn_allowed(0);
  EXPECT_FALSE(core::process_core().state().cdn_allowed.load());
  // Any nonzero number means on, negative ones included.
  ss_set_cdn_allowed(-7);
  EXPECT_TRUE(core::process_core().state().cdn_allowed.load());
  // Configuration: null and invalid do nothing; the empty text is stored.
  ss_load_config("{\"a\":1}");
  ss_load_config(nullptr);
  ss_load_config("\xff");
  EXPECT_EQ(core::process_core().state().config.get(), "{\"a\":1}");
  // Empty text is different from null: it replaces the configuration, and ss_start then reports a
  // parse error instead of a missing configuration.
  ss_load_config("");
  EXPECT_EQ(core::process_core().state().config.get(), "");
}

TEST_F(Ffi, ProtocolFilterOnlyLogs) {
  struct Case {
    const char* text;
    // The comparison is exact, so "HTTP" is unknown although "http" is accepted. Null and empty
    // text count as no filter and stay silent.
    bool logs;
  } cases[] = {{"tcp", true}, {"auto", false}, {"http", false}, {"", false}, {nullptr, false}, {"HTTP", true}};
  for (const auto& c : cases) {
    // A fresh capture for each case, so the line count belongs to this one call.
    LogCapture log;
    ss_set_protocol_filter(c.text);
    const auto lines = log.lines();
    if (c.logs) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].level, sarn::log::Level::warn);
      EXPECT_EQ(lines[0].target, "sarnsocket_core::ffi");
      EXPECT_EQ(lines[0].message, std::string("[SS] protocol filter '") + c.text + "' unknown to this core; ignoring");
    } else {
      EXPECT_TRUE(lines.empty()) << (c.text ? c.text : "<null>");
    }
  }
}

TEST_F(Ffi, ResultWithNulBecomesEmpty) {
  // A C string ends at its first NUL, so the caller would see a shortened "a". The whole result
  // becomes empty instead. The length 3 is given because the view would otherwise stop at the NUL
  // itself.
  char* s = ffi::to_c_string(std::string_view("a\0b", 3));
  EXPECT_STREQ(s, "");
  ss_free_string(s);
  s = ffi::to_c_string("plain");
  EXPECT_STREQ(s, "plain");
  ss_free_string(s);
}

TEST_F(Ffi, ReportingGuard) {
  LogCapture log;
  // The guard turns whatever the body throws into a result text: the message of a standard
  // exception, a thrown string as it is, and "unknown panic" for other types such as an int.
  struct Case {
    std::function<std::string()> body;
    std::string want;
  } cases[] = {
      {[]() -> std::string { throw std::runtime_error("boom"); }, "err:panic:boom"},
      {[]() -> std::string { throw 42; }, "err:panic:unknown panic"},
      {[]() -> std::string { throw std::string("text"); }, "err:panic:text"},
      {[]() -> std::string { return "fine"; }, "fine"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(ffi::reporting("ss_example", c.body)), c.want);
  const auto lines = log.lines();
  // Three bodies throw and are logged; the one that returns normally adds no line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, sarn::log::Level::error);
  EXPECT_EQ(lines[0].target, "sarnsocket_core::ffi");
  EXPECT_EQ(lines[0].message, "[SS] PANIC in ss_example: boom");
  EXPECT_EQ(lines[1].message, "[SS] PANIC in ss_example: unknown panic");
  bool ran = false;
  // The silent form has no result to carry an error, so it swallows it. An exception that got out
  // would fail the test here.
  ffi::silent([&] {
    ran = true;
    throw std::runtime_error("swallowed");
  });
  EXPECT_TRUE(ran);
}

TEST_F(Ffi, UnsealConfig) {
  const auto signer = sealtest::make_signer();
  const auto keys = sealtest::make_keys(signer);
  // Replaces the process-wide keys with ones made for this test, so that it can seal its own
  // documents; they are removed again at the end.
  unseal::set_keys(keys);
  const std::string doc = R"({"transport":{}})";
  const auto digest = sealtest::random_bytes(32);
  std::string digest_hex;
  // Upper-case hex on purpose: the digest argument must be accepted in that form.
  for (auto b : digest) digest_hex += fmt::format("{:02X}", b);
  // Sealed together with the digest, so it opens when the same digest is supplied and fails with
  // an empty one. The document below has no such tie.
  const auto bound = sealtest::base64(sealtest::seal_document(keys, signer, doc, digest));
  const auto free_doc = sealtest::base64(sealtest::seal_document(keys, signer, doc));
  const auto with_nul = sealtest::base64(sealtest::seal_document(keys, signer, std::string_view("a\0b", 3)));
  struct Case {
    const char* name;
    const char* sealed;
    const char* digest;
    std::string want;
  };
  // Kept in a named string because the table stores bare pointers into it.
  const std::string wrapped = "\n\r\n " + bound + "\n\n";
  const Case cases[] = {
      {"null digest", bound.c_str(), nullptr, "err:null-argument"},
      {"null sealed", nullptr, "", "err:null-argument"},
      {"invalid utf-8 digest", bound.c_str(), "\xff", "err:null-argument"},
      {"bound with digest", bound.c_str(), digest_hex.c_str(), doc},
      {"wrapped in newlines", wrapped.c_str(), digest_hex.c_str(), doc},
      {"bound without digest", bound.c_str(), "", "err:cfgseal-v2-dualkey: config did not decrypt with either key"},
      {"free with empty digest", free_doc.c_str(), "", doc},
      {"not base64", "@@@@", "", "err:bad-base64"},
      {"empty sealed", "", "", "err:sealed config too short"},
      {"short", "AAAA", "", "err:sealed config too short"},
      {"NUL in text", with_nul.c_str(), "", ""},
  };
  // The checks show up in order: null or invalid UTF-8 arguments first, then base64, then length,
  // then decryption. The last case decrypts, but its text contains a NUL and therefore comes back
  // empty.
  for (const auto& c : cases) EXPECT_EQ(take(ss_unseal_config(c.sealed, c.digest)), c.want) << c.name;
  // 94 sealed bytes need two padding characters; leftover bits before them must be zero.
  const auto padded = sealtest::base64(sealtest::seal_document(keys, signer, "{}"));
  ASSERT_TRUE(padded.ends_with("=="));
  EXPECT_EQ(take(ss_unseal_config(padded.c_str(), "")), "{}");
  std::string non_canonical = padded;
  // The last character before the two padding signs. Of its six bits just the top two carry data,
  // so 'B', with value 1, always leaves a nonzero bit behind.
  char& last = non_canonical[non_canonical.size() - 3];
  last = last == 'B' ? 'C' : 'B';
  EXPECT_EQ(take(ss_unseal_config(non_canonical.c_str(), "")), "err:bad-base64");
  // The same text without its padding is refused too, so padding is required.
  EXPECT_EQ(take(ss_unseal_config(padded.substr(0, padded.size() - 2).c_str(), "")), "err:bad-base64");
  unseal::set_keys(std::nullopt);
}

TEST_F(Ffi, PolicyFunctionsPassTextsThrough) {
  // The policy's own texts come back unchanged; the JSON readers give JSON.
  EXPECT_TRUE(nlohmann::json::accept(take(ss_get_block_stats())));
  EXPECT_TRUE(nlohmann::json::accept(take(ss_get_flows())));
  EXPECT_TRUE(nlohmann::json::accept(take(ss_geo_info())));
  const auto rules = nlohmann::json::parse(take(ss_get_user_rules()));
  EXPECT_TRUE(rules.contains("allow"));
  EXPECT_TRUE(rules.contains("deny"));
  // Finding the prefix at position 0 means that the text starts with it; the rest of the message
  // is left open.
  EXPECT_EQ(take(ss_set_user_rule("example.org", "allow")).rfind("ok:", 0), 0u);
  EXPECT_EQ(take(ss_set_user_rule("example.org", "sometimes")).rfind("err:", 0), 0u);
  EXPECT_NE(take(ss_get_user_rules()).find("example.org"), std::string::npos);
  // Takes the rule out again, as the fixture does not reset the user rules.
  EXPECT_EQ(take(ss_set_user_rule("example.org", "clear")).rfind("ok:", 0), 0u);
  EXPECT_EQ(take(ss_set_blocklist("not json")).rfind("err:", 0), 0u);
  EXPECT_EQ(take(ss_set_auto_rules("{")).rfind("err:", 0), 0u);
  EXPECT_EQ(take(ss_set_profile("p1", "no-such-kind", "")).rfind("err:", 0), 0u);
  // None of the calls so far, refused ones included, has queued a note for the host.
  EXPECT_EQ(take(ss_drain_notes()), "[]");
  ss_clear_profile("p1");
  ss_clear_profile(nullptr);
  ss_clear_block_history();
  ss_set_blocking_enabled(1);
  ss_set_blocking_enabled(0);
  // Flows: a record appears and ss_clear_flows empties the table.
  flows::open("flow.test", 443);
  EXPECT_NE(take(ss_get_flows()).find("flow.test"), std::string::npos);
  ss_clear_flows();
  EXPECT_EQ(take(ss_get_flows()).find("flow.test"), std::string::npos);
}

TEST_F(Ffi, GeoLengthZeroClears) {
  const std::uint8_t junk[4] = {1, 2, 3, 4};
  // Length zero clears whatever the pointer is, and so does a null pointer with a length. Four
  // bytes that are no valid database give -1 and leave nothing loaded.
  EXPECT_EQ(ss_set_geo(junk, 0), 0);
  EXPECT_EQ(ss_set_geo(nullptr, 0), 0);
  EXPECT_EQ(ss_set_geo(nullptr, 10), 0);
  EXPECT_EQ(ss_set_geo(junk, sizeof junk), -1);
  EXPECT_EQ(take(ss_geo_info()), R"({"loaded":false})");
}

TEST_F(Ffi, StartRefusals) {
  // No configuration: refused, and the flow table was cleared all the same.
  flows::open("before.test", 80);
  EXPECT_EQ(take(ss_start(1080)), "err:no config loaded \u2014 call loadConfig() first");
  EXPECT_EQ(take(ss_get_flows()).find("before.test"), std::string::npos);
  // The empty text is a configuration: the plan builder's parse error.
  ss_load_config("");
  // Compares just the prefix, since the rest is the parser's own wording.
  EXPECT_EQ(take(ss_start(1080)).rfind("err:config parse: ", 0), 0u);
  const std::string no_endpoints = R"({"transport":{"sarnsocket":{"pubkey":")" + kKey + R"("}}})";
  ss_load_config(no_endpoints.c_str());
  // This document parses and has a full-length key, so the start gets as far as the endpoint list
  // and is refused there.
  EXPECT_EQ(take(ss_start(1080)), "err:config yielded no http endpoints");
  EXPECT_FALSE(ss_is_running());
  // Stop when never started: only the clears.
  ss_stop();
  ss_stop();
  EXPECT_EQ(core::process_core().live_runs(), 0u);
}

}  // namespace
