// ClientID over an in-memory keychain: first and second launch, foreign forms, reset, a refusing
// keychain, many first callers at once, and the UUID fallback when the random source fails.
#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/connection/connection_services.hpp>

#include "test_support.hpp"

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

namespace sarn::app {
namespace {

using test::AppLog;
using test::MemoryKeychain;

// Sixteen bytes as 32 digits; capitals and the dashes of a written UUID are refused.
bool isLowerHex32(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ClientID, FirstLaunchStoresANewIdThatTheNextLaunchLoads) {
  MemoryKeychain kc;
  std::string first;
  {
    // The scope closes this log before the next one opens, so the second launch's lines are
    // compared on their own.
    AppLog log;
    // The ClientID is a temporary that is gone after this statement, so only the keychain can
    // carry the id to the next launch.
    first = ClientID(kc.keychain).current();
    EXPECT_TRUE(isLowerHex32(first)) << first;
    EXPECT_EQ(kc.keychain->string(ClientID::kAccount), first);
    EXPECT_EQ(log.starting("[cid]"), std::vector<std::string>{"[cid] generated and stored"});
  }
  AppLog log;
  ClientID relaunched(kc.keychain);
  EXPECT_EQ(relaunched.current(), first);
  EXPECT_EQ(relaunched.current(), first);
  // One line for two calls: the second call is served from memory. The write count below stays at
  // the first launch's single write.
  EXPECT_EQ(log.starting("[cid]"), std::vector<std::string>{"[cid] loaded from keychain (survives reinstall)"});
  EXPECT_EQ(kc.items->writes(), 1);
}

TEST(ClientID, StoredTextIsUsedUnchangedAndAnEmptyOneIsReplaced) {
  struct Case {
    std::string stored;
    bool kept;
  };
  // The form of a stored id is not checked: capitals, a short text and text outside ASCII are all
  // kept. Only the empty string counts as having no id.
  for (const Case& c : {Case{"ABCDEF0123456789ABCDEF0123456789", true}, Case{"short", true},
                        Case{"not hex at all \u00e9", true}, Case{"", false}}) {
    SCOPED_TRACE(c.stored);
    MemoryKeychain kc;
    kc.keychain->set(c.stored, ClientID::kAccount);
    const std::string id = ClientID(kc.keychain).current();
    if (c.kept) {
      EXPECT_EQ(id, c.stored);
    } else {
      EXPECT_TRUE(isLowerHex32(id));
      EXPECT_EQ(kc.keychain->string(ClientID::kAccount), id);
    }
  }
}

TEST(ClientID, ResetForgetsTheIdAndTheNextCallStoresANewOne) {
  MemoryKeychain kc;
  ClientID cid(kc.keychain);
  const std::string old = cid.current();
  // Opened after the first id was made, so the "generated" line is not in this list.
  AppLog log;
  cid.reset();
  EXPECT_EQ(log.starting("[cid]"), std::vector<std::string>{"[cid] erased locally"});
  EXPECT_EQ(kc.keychain->string(ClientID::kAccount), std::nullopt);
  // A different id shows that reset also dropped the copy held in memory, not just the keychain
  // item.
  const std::string fresh = cid.current();
  EXPECT_TRUE(isLowerHex32(fresh));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(kc.keychain->string(ClientID::kAccount), fresh);
}

TEST(ClientID, RefusingKeychainKeepsOneIdForTheProcessOnly) {
  MemoryKeychain kc;
  // The number given here is the status each write fails with, and it comes back in the log line
  // as unexpectedStatus(13).
  kc.items->failWrites(13);
  AppLog log;
  ClientID cid(kc.keychain);
  const std::string id = cid.current();
  EXPECT_TRUE(isLowerHex32(id));
  // Four calls in all give the same id and, as the count below shows, one log line: the failure is
  // reported once and the id is then held in memory.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cid.current(), id);
  const auto lines = log.starting("[cid]");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_TRUE(lines[0].starts_with("[cid] COULD NOT PERSIST (unexpectedStatus(13))")) << lines[0];
  EXPECT_NE(lines[0].find("relaunch"), std::string::npos) << lines[0];
  // The next launch finds nothing and makes a different one.
  EXPECT_NE(ClientID(kc.keychain).current(), id);
}

TEST(ClientID, ManyFirstCallersMakeOneIdAndOneWrite) {
  MemoryKeychain kc;
  ClientID cid(kc.keychain);
  constexpr int kThreads = 32;
  // Holds every thread until the 32nd has arrived, so that the first calls overlap instead of
  // running one after another.
  std::latch start(kThreads);
  // Sized up front so that each thread writes its own element and needs no lock; the joins make
  // those writes visible before `seen` is read.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = cid.current();
    });
  for (auto& t : threads) t.join();
  // A set keeps one copy of equal texts, so size 1 means that all 32 callers got the same id. The
  // single write shows that no caller stored an id that another then replaced.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(kc.items->writes(), 1);
  EXPECT_EQ(kc.items->size(), 1u);
  EXPECT_EQ(kc.keychain->string(ClientID::kAccount), seen[0]);
}

TEST(ClientID, GenerateWritesEachByteAsTwoDigitsAndFallsBackToAUUID) {
  MemoryKeychain kc;
  // Stands in for the random source. Byte i is i * 17, so the sixteen bytes run 0x00, 0x11 up to
  // 15 * 17 = 255 = 0xff, and the leading "00" shows that small bytes keep both digits.
  const ClientID counting(kc.keychain, [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
    return true;
  });
  EXPECT_EQ(counting.generate(), "00112233445566778899aabbccddeeff");

  // Returning false reports that the random source failed, which sends generate to the UUID.
  const ClientID failing(kc.keychain, [](std::span<std::uint8_t>) { return false; });
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = failing.generate();
    ASSERT_TRUE(isLowerHex32(id)) << id;
    // A version-4 UUID's bytes: the version nibble and the variant bits.
    EXPECT_EQ(id[12], '4') << id;
    // Digit 16 is the upper half of byte 8. Its top two bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(kc.items->writes(), 0);  // generate touches no keychain
}

// The app hands its one client id to the tunnel side, so a reset there (an account deletion)
// reaches the tunnel's next request.
TEST(ClientID, ConnectionServicesShareTheIdTheyAreGiven) {
  MemoryKeychain kc;
  platform::testing::TempDir dir("sarn-cid-services");
  auto brand = std::make_shared<kit::BrandRuntime>(
      std::make_shared<platform::testing::MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
          {"BrandID", "sarnvpn"}, {"BrandDisplayName", "SarnVPN"}, {"BrandAppGroup", "group.com.sarnvpn"},
          {"BrandTunnelBundleID", "com.sarnvpn.tunnel"}, {"BrandKeychainGroup", "com.sarnvpn.keychain"}}),
      std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
  auto shared = std::make_shared<ClientID>(kc.keychain);
  const auto given = ConnectionServices::make({.brand = brand, .keychain = kc.keychain, .clientID = shared});
  // Compares pointers: the services hold the very object they were given, so a reset through
  // `shared` is seen through `given`.
  EXPECT_EQ(given.clientID, shared);
  const std::string before = given.clientID->current();
  shared->reset();
  EXPECT_NE(given.clientID->current(), before);
  // With no clientID given, make supplies its own object, separate from `shared` although both use
  // the same keychain.
  const auto own = ConnectionServices::make({.brand = brand, .keychain = kc.keychain});
  ASSERT_TRUE(own.clientID);
  EXPECT_NE(own.clientID, shared);
}

}  // namespace
}  // namespace sarn::app
