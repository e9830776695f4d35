// sarnvpn-ctl as a child process with a bundle property list, shared root and keychain folder of
// the test's own: a configuration sealed by the core's test sealer goes through the real opener
// into the store, and the WireGuard profile is shown without its private key.
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include <platform/testing/web_server.hpp>

#include "ctl_support.hpp"
#include "seal_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::TestWebServer;

// Checks sarnvpn-ctl from outside: its exit status, what each stream holds, and what it leaves in
// the store and the keychain folder. Where the tool needs a service, a web server inside the test
// answers it, and its handlers work on the test's local variables, so a test sees what was sent
// and can change the next reply between runs. Each runCtl() is a new process, so the tool's state
// passes from one command to the next through the CtlEnvironment's directories. hex() gives the
// digest the form the bundle key takes, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(SarnvpnCtl, FetchesASealedConfigurationThroughTheCoresOpenerAndShowsIt) {
  const auto signer = sealtest::make_signer();
  const auto keys = sealtest::make_keys(signer);
  // The same 32 bytes, the length of a SHA-256 digest, go to the sealer and, as 64 hex digits,
  // into the bundle. The opener has to find the two in agreement.
  const auto digest = sealtest::random_bytes(32);
  const std::string doc =
      R"({"version":"2026.12","regions":{"de":{"label":"Germany"},"ch":{}},"transport_order":["WGTCP","sarnsocket"],)"
      R"("transport":{"sarnsocket":{"entries":[{"host":"exit.example","port":443}]}}})";
  const std::string sealed = sealtest::base64(sealtest::seal_document(keys, signer, doc, digest));

  TestWebServer<> service;
  std::string seenApiKey, seenAppKey;
  std::string body = sealed + "\n";
  int status = 200;
  // The handler reads status and body afresh for each request, so assigning to them below changes
  // the next reply. That is done only between runs, when the tool is not asking.
  service.routes().Get("/api/v2/config", [&](const httplib::Request& req, httplib::Response& res) {
    seenApiKey = req.get_header_value("X-Api-Key");
    seenAppKey = req.get_header_value("X-App-Key");
    res.status = status;
    res.set_header("X-Config-Version", "2026.12");
    res.set_header("X-Config-Published", "1765843200");
    res.set_content(body, "text/plain");
  });
  service.start();

  CtlEnvironment ctl(std::map<std::string, std::string>{{"BrandCashierBase", service.base()},
                      {"BrandCashierKey", "cashier-key-1"},
                      {"BrandWGTCPAPIKey", "wgtcp-api-key-1"},
                      {"SarnConfigSealCertSHA256", hex(digest)}});
  const auto keyFile = ctl.path() / "seal-keys";
  // The unnamed stream is closed at the end of this statement, so the key file is complete before
  // the tool reads it.
  std::ofstream(keyFile) << sealtest::key_file(keys);
  auto env = ctl.env();
  env["SARN_SEAL_KEYS_FILE"] = keyFile.string();

  CtlRun run = runCtl({"-v", "config", "fetch"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  // The size is that of the opened document, not of the longer base64 text that was served.
  EXPECT_NE(run.output.find("[Config] updated (" + std::to_string(doc.size()) + " bytes)"), std::string::npos)
      << run.output;
  EXPECT_EQ(seenApiKey, "wgtcp-api-key-1");
  EXPECT_EQ(seenAppKey, "cashier-key-1");
  auto store = ctl.store();
  EXPECT_EQ(store->stringForKey("config"), doc);
  EXPECT_EQ(store->stringForKey("configVersion"), "2026.12");
  EXPECT_EQ(store->doubleForKey("configPublishedAt"), 1765843200.0);

  run = runCtl({"config", "show"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  // The document is built to show what the tool changes: ch has no label and appears as CH, the
  // regions are listed with ch before de, and WGTCP turns to lower case. The published time is
  // 20438 days of 86400 seconds, so it falls on midnight UTC.
  for (const std::string& expected : std::vector<std::string>{"configVersion: 2026.12", "configPublishedAt: 1765843200 (2025-12-16T00:00:00Z)",
                                     "version: 2026.12", "regions: ch (CH) de (Germany)",
                                     "transport order: wgtcp sarnsocket", "config: " + doc})
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;

  // Sealed for another digest: refused by the opener, nothing changes.
  body = sealtest::base64(sealtest::seal_document(keys, signer, R"({"version":"evil"})", sealtest::random_bytes(32)));
  // The reply is still a 200 with the same signer and keys, so the digest alone accounts for the
  // refusal.
  run = runCtl({"-v", "config", "fetch"}, env);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("[Config] did not verify (err:"), std::string::npos) << run.output;
  EXPECT_EQ(ctl.store()->stringForKey("config"), doc);

  // The body is still the one just refused, with exit 1. Getting 3 here shows that the 404 decides
  // before the body is opened.
  status = 404;
  run = runCtl({"-v", "config", "fetch"}, env);
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("[Config] no v2 config on the server"), std::string::npos) << run.output;

  EXPECT_EQ(runCtl({"config"}, env).status, 2);
  EXPECT_EQ(runCtl({"wgtcp", "profile", "--socks-port", "0"}, env).status, 2);
}

TEST(SarnvpnCtl, ShowsTheWireGuardProfileWithoutItsPrivateKey) {
  const std::string privateKey = "a2U3JB3gMNMrLO35VBU7BXFfOZEmBPYlJRXdEGVpKQU=";
  const std::string publicKey = "cHViLW9mLXRoZS10ZXN0LTAwMDAwMDAwMDAwMDAwMDA=";
  TestWebServer<> service;
  nlohmann::json seenBody;
  service.routes().Post("/api/v1/wgtcp/profile", [&](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a malformed body gives a discarded value instead of throwing inside the
    // server's handler.
    seenBody = nlohmann::json::parse(req.body, nullptr, false);
    res.set_content(R"({"server_public_key":"c2VydmVy","address":"10.66.0.2","gateway":"10.66.0.1",)"
                    R"("endpoints":["192.0.2.7:443"]})",
                    "application/json");
  });
  service.start();
  CtlEnvironment ctl(std::map<std::string, std::string>{{"BrandCashierBase", service.base()}, {"BrandWGTCPAPIKey", "k"}});
  auto keychain = ctl.keychain();
  // The key pair is stored before the run so that the tool uses it instead of one of its own; only
  // then do the searches of the output below look for the right text.
  ASSERT_EQ(keychain.store(WgtcpProvisioning::kPrivateKeyAccount, privateKey), 0);
  ASSERT_EQ(keychain.store(WgtcpProvisioning::kPublicKeyAccount, publicKey), 0);

  const CtlRun run = runCtl({"-v", "wgtcp", "profile"}, ctl.env());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(seenBody["pubkey"], publicKey);
  EXPECT_TRUE(seenBody["cid"].is_string());
  // The service's reply has no private key, so this field is filled in on the tool's side, and
  // only the printed form is redacted.
  EXPECT_NE(run.output.find(R"("private_key":"<redacted>")"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(R"("endpoint":"192.0.2.7:443")"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("issued for key: " + publicKey), std::string::npos) << run.output;
  // The time is that of the run, so only the start of the year is compared.
  EXPECT_NE(run.output.find("fetched at: 20"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(privateKey), std::string::npos) << run.output;
  // The first 16 characters are searched for as well, which catches a key that is cut short
  // instead of hidden.
  EXPECT_EQ(run.output.find(privateKey.substr(0, 16)), std::string::npos) << run.output;

  // Without a service and without a cache there is no profile.
  CtlEnvironment bare(std::map<std::string, std::string>{{"BrandCashierBase", "http://127.0.0.1:1"}});
  // A second environment is needed because the first run may have left a profile in the other one.
  // Its service address is a loopback port where nothing is expected to listen.
  const CtlRun none = runCtl({"-v", "wgtcp", "profile"}, bare.env());
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.output.find("[wgtcp] no usable profile and provisioning failed; WGTCP unavailable"), std::string::npos)
      << none.output;
}

TEST(SarnvpnCtl, ClientIdIsKeptAndShownMasked) {
  CtlEnvironment ctl;
  const CtlRun first = runCtl({"-v", "cid"}, ctl.env());
  ASSERT_EQ(first.status, 0) << first.output;
  const auto stored = ctl.keychain().lookup("com.sarnvpn.cid").value;
  ASSERT_TRUE(stored);
  // The masked form below relies on this length: characters 0 to 3 and 28 to 31 are shown, and
  // substr(28) would throw on an id shorter than 28.
  ASSERT_EQ(stored->size(), 32u);
  // Only enough to tell installs apart: the first and last four digits.
  EXPECT_NE(first.output.find(stored->substr(0, 4) + "…" + stored->substr(28)), std::string::npos) << first.output;
  EXPECT_EQ(first.output.find(*stored), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("[cid] generated and stored"), std::string::npos) << first.output;
  // A new process has to find the id in the keychain folder, since nothing else links it to the
  // first run.
  const CtlRun second = runCtl({"-v", "cid"}, ctl.env());
  EXPECT_NE(second.output.find("[cid] loaded from keychain (survives reinstall)"), std::string::npos) << second.output;
  EXPECT_EQ(ctl.keychain().lookup("com.sarnvpn.cid").value, stored);
}

TEST(SarnvpnCtl, HelpGoesToStandardOutputAndUsageErrorsNameTheProblem) {
  CtlEnvironment ctl;
  for (const char* flag : {"--help", "-h"}) {
    const CtlRun help = runCtl({flag}, ctl.env());
    EXPECT_EQ(help.status, 0) << flag;
    // Help that was asked for is a result, not an error, so it leaves standard error empty.
    EXPECT_EQ(help.err, "") << flag;
    // Every command and option is described.
    for (const char* part : {"status [--watch]", "connect", "disconnect", "region ID", "config fetch", "config show",
                             "cid", "wgtcp profile [--socks-port N]", "-v ", "Exit status:"})
      EXPECT_NE(help.out.find(part), std::string::npos) << flag << ": " << part << "\n" << help.out;
  }
  const std::string usage = "usage: sarnvpn-ctl [-v] COMMAND [ARGS]  (sarnvpn-ctl --help lists the commands)\n";
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"region"}, "region: missing id"},
      {{"region", "de", "nl"}, "region: one id only, not \"nl\""},
      {{"status", "--all"}, "status: unknown option \"--all\""},
      {{"connect", "now"}, "connect: takes no arguments, not \"now\""},
      {{"config"}, "config: missing fetch or show"},
      {{"config", "push"}, "config: unknown \"push\""},
      {{"config", "show", "all"}, "config show: takes no arguments"},
      {{"wgtcp"}, "wgtcp: missing profile"},
      {{"wgtcp", "keys"}, "wgtcp: unknown \"keys\""},
      {{"cid", "full"}, "cid: takes no arguments"},
      {{"wgtcp", "profile", "--socks-port", "0"}, "--socks-port: wants 1 to 65535, not 0"},
      {{"wgtcp", "profile", "--socks-port", "70000"}, "--socks-port: wants 1 to 65535, not 70000"},
      {{"wgtcp", "profile", "--socks-port"}, "--socks-port: missing port"},
  };
  // Both streams are compared whole. For port 70000 standard error has to be "sarnvpn-ctl:
  // --socks-port: wants 1 to 65535, not 70000", then the usage line, and nothing else, while
  // standard output stays empty so that a script does not take the error for data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const CtlRun run = runCtl(c.args, ctl.env());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "sarnvpn-ctl: " + c.problem + "\n" + usage);
  }
}

TEST(SarnvpnCtl, LogLinesStayOffTheTerminalUnlessAskedFor) {
  CtlEnvironment ctl(std::map<std::string, std::string>{{"BrandCashierBase", "not-a-url"}});
  // cid runs twice to cover both of its paths: the first run makes the id, the second loads it.
  // The exit status is left unchecked, as the streams are what matters here.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cid"}, {"cid"}, {"config", "show"}}) {
    SCOPED_TRACE(args[0]);
    const CtlRun quiet = runCtl(args, ctl.env());
    EXPECT_EQ(quiet.err, "") << "no log lines on standard error";
    EXPECT_EQ(quiet.out.find("[cid]"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("[Config]"), std::string::npos) << quiet.out;
  }
  // This has to follow the loop, which stored the id; in a fresh environment the log would say
  // "generated" instead of "loaded".
  const CtlRun verbose = runCtl({"-v", "cid"}, ctl.env());
  EXPECT_EQ(verbose.status, 0) << verbose.output;
  EXPECT_NE(verbose.err.find("[cid] loaded from keychain"), std::string::npos) << verbose.err;
}

}  // namespace
}  // namespace sarn::app
