// The private key of the WireGuard profile settings never reaches a command-line tool's output.
#include <SarnVPNKit/redaction.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/files_holding.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>

namespace sarn::kit {
namespace {

// One fixed text for all tests here, so that outputs and files can be searched for it literally.
const std::string kKey = "c2VjcmV0LXByaXZhdGUta2V5LW9mLXRoZS10ZXN0MDA=";

// The text is parsed and written out again, which is why the expected keys are in alphabetical
// order and not in that of the input. A private_key is replaced at whatever depth it stands and
// whatever its type, so the number 7 goes too. Text that is not JSON, or is just a JSON string,
// cannot be sorted into fields and is replaced as a whole. A public key stays.
TEST(Redaction, PrivateKeysAreReplacedWhereverTheyAre) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"private_key":")" + kKey + R"(","endpoint":"e:1","mtu":1380})",
            R"({"endpoint":"e:1","mtu":1380,"private_key":"<redacted>"})"},
           {R"({"peers":[{"private_key":")" + kKey + R"("}],"private_key":7})",
            R"({"peers":[{"private_key":"<redacted>"}],"private_key":"<redacted>"})"},
           {R"({"server_public_key":"s"})", R"({"server_public_key":"s"})"},
           {"private_key=" + kKey, "<redacted>"},
           {"\"" + kKey + "\"", "<redacted>"},
           {"", "<redacted>"},
       })
    EXPECT_EQ(redactPrivateKeys(c.in), c.out) << c.in;
  // The answer depends on the name of the setting alone, not on its value.
  EXPECT_TRUE(holdsPrivateKey("wgtcpConfig"));
  EXPECT_TRUE(holdsPrivateKey("wgtcp_profile_json"));
  EXPECT_FALSE(holdsPrivateKey("config"));
  // Nesting far past any call stack's depth shows nothing, and does not crash.
  EXPECT_EQ(redactPrivateKeys(std::string(100000, '[') + std::string(100000, ']')), "<redacted>");
  // Moderate nesting still passes through whole: 64 opening and 64 closing brackets make 128
  // characters, where a refusal would give the short replacement text.
  EXPECT_EQ(redactPrivateKeys(std::string(64, '[') + std::string(64, ']')).size(), 128u);
}

// Here secrets are removed, not masked, and a preshared key counts as one too. Only the top level
// is cleaned: if a secret sits deeper, or the text is not a JSON object, the result is empty and
// nothing of the profile is passed on.
TEST(Redaction, TheSharedProfileKeepsItsEndpointsAndNoSecret) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"private_key":")" + kKey + R"(","preshared_key":"p","endpoint":"e:1","endpoints":["f:2"],"mtu":1380})",
            R"({"endpoint":"e:1","endpoints":["f:2"],"mtu":1380})"},
           {R"({"endpoint":"e:1"})", R"({"endpoint":"e:1"})"},
           {R"({"endpoint":"e:1","peer":{"private_key":"k"}})", std::nullopt},  // deeper: none of it
           {R"(["private_key"])", std::nullopt},
           {"private_key=" + kKey, std::nullopt},
       })
    EXPECT_EQ(publicWgtcpProfile(c.in), c.out) << c.in;
}

TEST(Redaction, ASecretLeftInTheSharedSettingsIsTakenOut) {
  platform::testing::TempDir dir("sarn-redact");
  auto store = SharedDefaults::create(dir.path(), "group.redact");
  struct Case {
    std::optional<std::string> before;
    bool changed;
    std::optional<std::string> after;
  };
  // The last two cases must report no change, since they hold nothing to remove.
  for (const auto& c : std::vector<Case>{
           {R"({"private_key":")" + kKey + R"(","endpoint":"e:1"})", true, R"({"endpoint":"e:1"})"},
           {R"({"preshared_key":"p","endpoint":"e:1"})", true, R"({"endpoint":"e:1"})"},
           {"private_key=" + kKey, true, std::nullopt},
           {R"({"endpoint":"e:1"})", false, R"({"endpoint":"e:1"})"},
           {std::nullopt, false, std::nullopt},
       }) {
    // The cases share one store, so each one first sets or clears what the case before it left.
    if (c.before) store->setObject(Object(*c.before), "wgtcpConfig");
    else store->removeObjectForKey("wgtcpConfig");
    // True means that the setting was changed. A profile that cannot be parsed is removed
    // altogether, so its value afterwards is none and not an empty text.
    EXPECT_EQ(removeWgtcpSecrets(*store), c.changed) << c.before.value_or("(none)");
    EXPECT_EQ(store->stringForKey("wgtcpConfig"), c.after) << c.before.value_or("(none)");
  }
  // Nothing of the key is left in the directory's files.
  store->setObject(Object(R"({"private_key":")" + kKey + R"(","endpoint":"e:1"})"), "wgtcpConfig");
  removeWgtcpSecrets(*store);
  // The whole folder is searched and not just the settings file, so a copy left beside it by an
  // earlier write would be found as well.
  EXPECT_EQ(platform::testing::filesHolding(dir.path(), kKey), std::vector<std::string>{});
  EXPECT_EQ(platform::testing::filesHolding(dir.path(), "private_key"), std::vector<std::string>{});
}

// The command line goes through the shell, so the arguments must not hold characters that it would
// interpret. Only standard output is collected, and the exit status is not looked at.
std::string toolOutput(const std::string& args) {
  std::string out;
  // pclose as the deleter also waits for the tool to end. If popen fails the pointer is null, the
  // loop is skipped and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((std::string(SARN_DEFAULTS_TOOL) + " " + args).c_str(), "r"), ::pclose);
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

TEST(Redaction, SarnDefaultsShowsProfilesWithoutTheirKey) {
  platform::testing::TempDir dir("sarn-redact");
  auto store = SharedDefaults::create(dir.path(), "group.redact");
  const std::string profile = R"({"private_key":")" + kKey + R"(","endpoint":"192.0.2.1:443"})";
  store->setObject(Object(profile), "wgtcpConfig");
  store->setObject(Object(R"({"private_key":")" + kKey + R"(","address":"10.0.0.2"})"), "wgtcp_profile_json");
  // The name only begins like that of a profile setting, so dump prints this value as it is. The
  // search in the dump below therefore looks for the key behind its quoted field name and not for
  // the key alone.
  store->setObject(Object("not json " + kKey), "wgtcp_profile_json_note");
  store->setObject(Object("plain"), "selectedRegion");
  const std::string base = dir.path().string() + " group.redact ";

  const std::string dump = toolOutput(base + "dump");
  EXPECT_NE(dump.find("selectedRegion"), std::string::npos) << dump;
  EXPECT_NE(dump.find("192.0.2.1:443"), std::string::npos) << dump;
  // dump writes XML, where the angle brackets of the replacement text are escaped. get writes the
  // bare value and a line feed.
  EXPECT_NE(dump.find("&lt;redacted&gt;"), std::string::npos) << dump;
  // Only the two profile settings are redacted; others show as they are.
  EXPECT_EQ(dump.find(R"(&quot;private_key&quot;:&quot;)" + kKey), std::string::npos) << dump;
  const std::string get = toolOutput(base + "get wgtcpConfig");
  EXPECT_EQ(get, R"({"endpoint":"192.0.2.1:443","private_key":"<redacted>"})" "\n");
  EXPECT_EQ(toolOutput(base + "get wgtcp_profile_json").find(kKey), std::string::npos);
  EXPECT_EQ(toolOutput(base + "get selectedRegion"), "plain\n");
}

}  // namespace
}  // namespace sarn::kit
