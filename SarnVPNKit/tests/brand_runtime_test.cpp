/*
 * Checks how BrandRuntime turns bundle keys into brand settings, and how it opens one defaults
 * store in a shared directory. Tests that go through brandWith build a private runtime from
 * in-memory keys, a given directory and a given environment lookup, so they do not affect each
 * other. Tests that call BrandRuntime::install change process-wide state and set it back to null
 * at the end. The last two tests read real property list files: the one beside the program and one
 * written to a temporary directory.
 */
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/shared_directory.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace sarn::kit {
namespace {

using platform::testing::FixedSharedDirectory;
using platform::testing::MemoryBundleInfo;
using platform::testing::TempDir;
using Keys = std::map<std::string, std::string, std::less<>>;

Keys requiredKeys() {
  return {{"BrandID", "orvalis"},
          {"BrandDisplayName", "Orvalis VPN"},
          {"BrandAppGroup", "group.com.example.orvalis"},
          {"BrandTunnelBundleID", "com.example.orvalis.tunnel"},
          {"BrandKeychainGroup", "com.example.orvalis.keys"}};
}

// Builds a runtime from the required keys plus extra, where extra may replace a required key. By
// default the directory is unusable and the environment lookup finds nothing, so a test gets a
// store only by passing its own directory.
BrandRuntime brandWith(Keys extra, std::shared_ptr<platform::SharedDirectory> dir = nullptr,
                       BrandRuntime::Environment env = [](std::string_view) { return std::nullopt; }) {
  Keys keys = requiredKeys();
  for (auto& [k, v] : extra) keys.insert_or_assign(k, v);
  if (!dir) dir = std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("none in this test"));
  return BrandRuntime(std::make_shared<MemoryBundleInfo>(keys), std::move(dir), std::move(env));
}

TEST(BrandRuntime, RequiredKeysAndTheirFallbacks) {
  auto b = brandWith({});
  EXPECT_EQ(b.id(), "orvalis");
  EXPECT_EQ(b.displayName(), "Orvalis VPN");
  EXPECT_EQ(b.appGroup(), "group.com.example.orvalis");
  EXPECT_EQ(b.tunnelBundleID(), "com.example.orvalis.tunnel");
  EXPECT_EQ(b.keychainGroup(), "com.example.orvalis.keys");
  EXPECT_EQ(b.cashierKey(), "orvalis");          // missing key: the brand id
  EXPECT_EQ(b.legalOperator(), "Orvalis VPN");  // missing key: the display name
  EXPECT_EQ(brandWith({{"BrandCashierKey", "ck"}, {"BrandLegalOperator", "Op Ltd"}}).cashierKey(), "ck");
  EXPECT_EQ(brandWith({{"BrandLegalOperator", "Op Ltd"}}).legalOperator(), "Op Ltd");
}

TEST(BrandRuntime, OptionalTextsAreNoneWhenMissingOrEmpty) {
  auto b = brandWith({{"BrandTagline", ""}, {"BrandCashierBase", "https://pay.example"}});
  EXPECT_EQ(b.tagline(), std::nullopt);
  EXPECT_EQ(b.cashierBase(), "https://pay.example");
  EXPECT_EQ(b.wgtcpAPIKey(), std::nullopt);
  EXPECT_EQ(b.appStoreID(), std::nullopt);
  EXPECT_EQ(b.admobInterstitialID(), std::nullopt);
  EXPECT_EQ(b.protectionName(), std::nullopt);
  EXPECT_EQ(b.provenance(), std::nullopt);
}

// Names match without regard to case, so "RINGS" gives rings. Text that matches no style, such as
// "neon", falls back to classic, as a missing key does; navigation falls back to drawer in the
// same way. Only rings forces dark.
TEST(BrandRuntime, StyleAndNavigation) {
  const std::pair<const char*, BrandRuntime::Style> styles[] = {
      {"RINGS", BrandRuntime::Style::rings}, {"Classic", BrandRuntime::Style::classic},
      {"value", BrandRuntime::Style::value}, {"neon", BrandRuntime::Style::classic}, {"", BrandRuntime::Style::classic}};
  for (const auto& [text, style] : styles) EXPECT_EQ(brandWith({{"BrandStyle", text}}).style(), style) << text;
  EXPECT_EQ(brandWith({}).style(), BrandRuntime::Style::classic);
  EXPECT_TRUE(BrandRuntime::forcesDark(BrandRuntime::Style::rings));
  EXPECT_FALSE(BrandRuntime::forcesDark(BrandRuntime::Style::classic));
  EXPECT_FALSE(BrandRuntime::forcesDark(BrandRuntime::Style::value));
  EXPECT_EQ(BrandRuntime::rawValue(BrandRuntime::Style::rings), "rings");

  EXPECT_EQ(brandWith({{"BrandNavigation", "Tabs"}}).navigation(), BrandRuntime::Navigation::tabs);
  EXPECT_EQ(brandWith({{"BrandNavigation", "sidebar"}}).navigation(), BrandRuntime::Navigation::drawer);
  EXPECT_EQ(brandWith({}).navigation(), BrandRuntime::Navigation::drawer);
}

// When the key is missing, hasMascot and featureESIM are off while discFillsOnConnect and adtech
// are on. When text is present, "yes", "true" and "1" turn a flag on in upper or lower case, and
// other words such as "maybe" turn it off, even for a flag that defaults to on.
TEST(BrandRuntime, Flags) {
  struct Case {
    const char* key;
    std::optional<std::string> text;
    bool (BrandRuntime::*member)() const;
    bool expected;
  } cases[] = {
      {"BrandHasMascot", "yes", &BrandRuntime::hasMascot, true},
      {"BrandHasMascot", "TRUE", &BrandRuntime::hasMascot, true},
      {"BrandHasMascot", "1", &BrandRuntime::hasMascot, true},
      {"BrandHasMascot", "on", &BrandRuntime::hasMascot, false},
      {"BrandHasMascot", std::nullopt, &BrandRuntime::hasMascot, false},
      {"BrandFeatureESIM", "Yes", &BrandRuntime::featureESIM, true},
      {"BrandFeatureESIM", std::nullopt, &BrandRuntime::featureESIM, false},
      {"BrandDiscFillsOnConnect", std::nullopt, &BrandRuntime::discFillsOnConnect, true},
      {"BrandDiscFillsOnConnect", "no", &BrandRuntime::discFillsOnConnect, false},
      {"BrandDiscFillsOnConnect", "maybe", &BrandRuntime::discFillsOnConnect, false},
      {"BrandDiscFillsOnConnect", "", &BrandRuntime::discFillsOnConnect, true},
      {"BrandDiscFillsOnConnect", "true", &BrandRuntime::discFillsOnConnect, true},
      {"BrandAdtech", std::nullopt, &BrandRuntime::adtech, true},
      {"BrandAdtech", "0", &BrandRuntime::adtech, false},
  };
  for (const auto& c : cases) {
    Keys extra;
    if (c.text) extra[c.key] = *c.text;
    EXPECT_EQ((brandWith(extra).*c.member)(), c.expected) << c.key << "=" << c.text.value_or("(missing)");
  }
}

// Flags are read as text, so a property list boolean counts as a missing key. Both results are the
// opposite of the stored value: the stored true reads as the default false, and the stored false
// as the default true.
TEST(BrandRuntime, FlagGivenAsAPropertyListBooleanReadsAsFalse) {
  plist::Dictionary root;
  for (auto& [k, v] : requiredKeys()) root[k] = plist::Value(v);
  root["BrandHasMascot"] = plist::Value(true);
  root["BrandDiscFillsOnConnect"] = plist::Value(false);  // not a text: the default
  BrandRuntime b(std::make_shared<platform::linux_impl::PlistBundleInfo>(root),
                 std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-")));
  EXPECT_FALSE(b.hasMascot());
  EXPECT_TRUE(b.discFillsOnConnect());
}

// A scale must be a number greater than zero, otherwise the default applies: 0.78 for the launch
// disc and 1.0 for the mark. "-1" and " 1.2" with its leading space both give 0.78, while "2e0"
// parses as 2.0. The offset may be negative, and falls back to 0 for text that is not a number.
TEST(BrandRuntime, Numbers) {
  const std::pair<std::optional<std::string>, double> scales[] = {
      {"0", 0.78}, {"abc", 0.78}, {"1.2", 1.2}, {"-1", 0.78}, {" 1.2", 0.78}, {std::nullopt, 0.78}, {"2e0", 2.0}};
  for (const auto& [text, expected] : scales) {
    Keys k;
    if (text) k["BrandLaunchDiscScale"] = *text;
    EXPECT_EQ(brandWith(k).launchDiscScale(), expected) << text.value_or("(missing)");
  }
  EXPECT_EQ(brandWith({{"BrandMarkScale", "0"}}).markScale(), 1.0);
  EXPECT_EQ(brandWith({{"BrandMarkScale", "1.5"}}).markScale(), 1.5);
  EXPECT_EQ(brandWith({}).markScale(), 1.0);
  EXPECT_EQ(brandWith({{"BrandLaunchDiscOffsetY", "-12.5"}}).launchDiscOffsetY(), -12.5);
  EXPECT_EQ(brandWith({{"BrandLaunchDiscOffsetY", "x"}}).launchDiscOffsetY(), 0);
  EXPECT_EQ(brandWith({}).launchDiscOffsetY(), 0);
}

// The text is split at commas, spaces and tabs are trimmed from each piece, and empty pieces are
// dropped. In the second case the first piece loses its tabs and becomes "a", the middle one holds
// only spaces and vanishes, and the third keeps its line break.
TEST(BrandRuntime, Lists) {
  EXPECT_EQ(brandWith({{"BrandLegacyTunnelIDs", "a, b,,c"}}).legacyTunnelIDs(),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(brandWith({{"BrandLegacyTunnelIDs", "\ta\t,  ,b\n"}}).legacyTunnelIDs(),
            (std::vector<std::string>{"a", "b\n"}));  // line breaks are not trimmed
  EXPECT_TRUE(brandWith({}).legacyTunnelIDs().empty());
  EXPECT_TRUE(brandWith({{"BrandLegacyTunnelIDs", ",,"}}).legacyTunnelIDs().empty());
}

// siteHost drops the scheme and the slashes at both ends but keeps a path after the host. In the
// last row the slashes in front of the scheme do not stop the scheme from being removed.
TEST(BrandRuntime, SiteHostAndContactLines) {
  const std::pair<const char*, const char*> hosts[] = {
      {"https://example.com/", "example.com"},
      {"http://example.com", "example.com"},
      {"https://example.com/help/", "example.com/help"},
      {"example.com", "example.com"},
      {"//https://x.org//", "x.org"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(brandWith({{"BrandSiteURL", url}}).siteHost(), host) << url;
  EXPECT_EQ(brandWith({}).siteHost(), "");

  // contactLines shows the site address as configured, scheme and closing slash included, and not
  // the siteHost form. Email comes first, a line break separates the two, and none follows the
  // last line.
  EXPECT_EQ(brandWith({{"BrandSupportEmail", "help@example.com"}}).contactLines(),
            "\u2022 By email: help@example.com");
  EXPECT_EQ(brandWith({{"BrandSiteURL", "https://example.com/"}}).contactLines(),
            "\u2022 By visiting: https://example.com/");
  EXPECT_EQ(brandWith({{"BrandSupportEmail", "h@e.com"}, {"BrandSiteURL", "https://e.com"}}).contactLines(),
            "\u2022 By email: h@e.com\n\u2022 By visiting: https://e.com");
  EXPECT_EQ(brandWith({}).contactLines(), "");
}

TEST(BrandRuntime, AppBundleIDComesFromTheBundle) {
  EXPECT_EQ(brandWith({{"CFBundleIdentifier", "com.example.app"}}).appBundleID(), "com.example.app");
  EXPECT_EQ(brandWith({}).appBundleID(), std::nullopt);
}

// A missing key is reported when its getter is called and not in the constructor, so a runtime
// with a gap can still serve its other members.
TEST(BrandRuntimeDeathTest, MissingRequiredKeyStopsTheProcessAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Keys keys = requiredKeys();
  keys.erase("BrandAppGroup");
  BrandRuntime b(std::make_shared<MemoryBundleInfo>(keys),
                 std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-")));
  EXPECT_EQ(b.id(), "orvalis");  // other members still work
  EXPECT_DEATH((void)b.appGroup(), "lacks the required key \"BrandAppGroup\"");
  keys = requiredKeys();
  keys["BrandID"] = "";
  BrandRuntime empty(std::make_shared<MemoryBundleInfo>(keys),
                     std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-")));
  // cashierKey has no key of its own here and falls back to BrandID, so the blank BrandID ends the
  // process and is the key named in the message.
  EXPECT_DEATH((void)empty.cashierKey(), "BrandID");
}

TEST(BrandRuntime, DefaultsIsOneStorePerRuntimeOverTheSharedDirectory) {
  TempDir root;
  auto dir = std::make_shared<platform::linux_impl::LinuxSharedDirectory>(
      platform::linux_impl::LinuxSharedDirectory::Options{.root = root.path()});
  auto b = brandWith({}, dir);
  EXPECT_EQ(b.sharedDirectory(), root / "group.com.example.orvalis");
  EXPECT_EQ(b.groupContainerURL(), root / "group.com.example.orvalis");
  // Eight threads ask for the store at once. Each writes only its own slot of a vector that is
  // already full size, so the test needs no lock, and the joins come before the slots are read.
  std::vector<std::shared_ptr<SharedDefaults>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = b.defaults(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->file(), root / "group.com.example.orvalis" / "group.com.example.orvalis.plist");
  EXPECT_EQ(seen[0]->suiteName(), "shared.group.com.example.orvalis");

  // A removed directory is made again by the next access, which still hands out the same store.
  std::filesystem::remove_all(root / "group.com.example.orvalis");
  EXPECT_EQ(b.defaults(), seen[0]);
  EXPECT_TRUE(std::filesystem::is_directory(root / "group.com.example.orvalis"));
  // The value is read back through a store created separately over the same directory, so the
  // check does not go through the object that wrote it.
  b.defaults()->setInteger(1, "k");
  EXPECT_EQ(SharedDefaults::create(root / "group.com.example.orvalis", "group.com.example.orvalis")->integerForKey("k"), 1);
}

TEST(BrandRuntime, NoStoreWhenTheSharedDirectoryIsUnusableOrTheProcessIsSandboxed) {
  auto unusable = std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("not writable"));
  auto b = brandWith({}, unusable);
  EXPECT_EQ(b.defaults(), nullptr);
  EXPECT_EQ(b.groupContainerURL(), std::nullopt);
  EXPECT_EQ(unusable->lastGroup(), "group.com.example.orvalis");

  TempDir root;
  auto usable = std::make_shared<FixedSharedDirectory>(root.path());
  // This runtime gets a usable directory, so the null results below come from the sandbox check
  // alone. That check is triggered by the lookup having a value for this name.
  auto sandboxed = brandWith({}, usable, [](std::string_view name) -> std::optional<std::string> {
    if (name == "APP_SANDBOX_CONTAINER_ID") return "";
    return std::nullopt;
  });
  EXPECT_TRUE(sandboxed.isSandboxed());
  EXPECT_EQ(sandboxed.defaults(), nullptr);
  EXPECT_EQ(sandboxed.groupContainerURL(), std::nullopt);

  // A store made while the directory was usable is not handed out while it is not.
  auto flaky = std::make_shared<FixedSharedDirectory>(root.path());
  auto c = brandWith({}, flaky);
  auto store = c.defaults();
  ASSERT_TRUE(store);
  flaky->makeUnusable("gone");
  EXPECT_EQ(c.defaults(), nullptr);
  flaky->makeUsable(root.path());
  // The same object comes back once the directory is usable, so holders of the earlier pointer and
  // new callers share one store.
  EXPECT_EQ(c.defaults(), store);
}

// The digest setting is read through the shared runtime, so each variant has to be installed
// before the call. 64 lower-case hex digits come back unchanged; the same length in upper case is
// not returned.
TEST(FleetConstants, UserAgentAndTheSealDigestSetting) {
  EXPECT_EQ(FleetConstants::wireUserAgent, "VPNClient/2.0");
  const std::string digest(64, 'a');
  Keys keys = requiredKeys();
  keys[std::string(FleetConstants::configSealCertKey)] = digest;
  BrandRuntime::install(std::make_shared<BrandRuntime>(
      std::make_shared<MemoryBundleInfo>(keys), std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-"))));
  EXPECT_EQ(FleetConstants::configSealCertSHA256(), digest);
  keys[std::string(FleetConstants::configSealCertKey)] = std::string(64, 'A');  // not lower-case hex
  BrandRuntime::install(std::make_shared<BrandRuntime>(
      std::make_shared<MemoryBundleInfo>(keys), std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-"))));
  EXPECT_NE(FleetConstants::configSealCertSHA256(), std::string(64, 'A'));
  BrandRuntime::install(nullptr);
}

}  // namespace
}  // namespace sarn::kit

namespace sarn::kit {
namespace {

TEST(BrandRuntime, TheBuiltBundlePropertyListBesideTheProgramCarriesTheRequiredKeys) {
  ::unsetenv(platform::linux_impl::kInfoPlistEnv);
  std::string error;
  auto bundle = platform::linux_impl::PlistBundleInfo::load(platform::linux_impl::PlistBundleInfo::defaultPath(), &error);
  ASSERT_TRUE(bundle) << error;
  BrandRuntime b(std::move(bundle), std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("-")));
  EXPECT_FALSE(b.id().empty());
  EXPECT_FALSE(b.displayName().empty());
  EXPECT_FALSE(b.appGroup().empty());
  // defaults() uses the group as a directory name and as part of a file name, so a slash would
  // change the path.
  EXPECT_EQ(b.appGroup().find('/'), std::string::npos);
  EXPECT_FALSE(b.tunnelBundleID().empty());
  EXPECT_FALSE(b.keychainGroup().empty());
  EXPECT_TRUE(b.appBundleID());
}

}  // namespace
}  // namespace sarn::kit

namespace sarn::kit {
namespace {

TEST(BrandRuntime, SharedRuntimeReadsTheNamedInfoPlistAndItsSharedRoot) {
  TempDir tmp;
  const auto plistPath = tmp / "Info.plist";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before shared() reads it.
  std::ofstream(plistPath) << R"(<plist version="1.0"><dict>
    <key>BrandID</key><string>b</string><key>BrandDisplayName</key><string>B</string>
    <key>BrandAppGroup</key><string>group.b</string><key>BrandTunnelBundleID</key><string>t</string>
    <key>BrandKeychainGroup</key><string>k</string><key>SarnSharedRoot</key><string>)"
                           << (tmp / "shared").string() << R"(</string></dict></plist>)";
  ::setenv(platform::linux_impl::kInfoPlistEnv, plistPath.c_str(), 1);
  ::unsetenv(platform::linux_impl::kSharedRootEnv);
  // Dropping the installed runtime makes the next shared() build one from the environment set
  // above; a runtime left by an earlier test would hide it.
  BrandRuntime::install(nullptr);
  auto shared = BrandRuntime::shared();
  EXPECT_EQ(shared, BrandRuntime::shared());
  EXPECT_EQ(shared->id(), "b");
  EXPECT_EQ(shared->sharedDirectory(), tmp / "shared" / "group.b");
  ASSERT_TRUE(shared->defaults());
  EXPECT_EQ(shared->defaults()->file(), tmp / "shared" / "group.b" / "group.b.plist");
  BrandRuntime::install(nullptr);
  ::unsetenv(platform::linux_impl::kInfoPlistEnv);
}

}  // namespace
}  // namespace sarn::kit
