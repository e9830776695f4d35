// The account store over a real gnome-keyring on the test's own session bus (the private file
// behind it), against the local account service: the code and the client id live in the keyring,
// a locked keyring loads the address alone, and a deletion replaces the id there.
#include "account_fixture.hpp"

#include <platform/linux/secret_service_store.hpp>
#include <platform/testing/test_keyring.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using Account = AccountStore::Account;
using platform::linux_impl::SecretServiceStore;
using platform::testing::TestKeyring;
using test::AccountWorld;

// This has to be a macro: FAIL() and GTEST_SKIP() return from the function they stand in, so
// inside a helper they would leave the test running on without a keyring. Where the keyring is
// required its absence fails the test; elsewhere it skips.
#define SARN_NEED_KEYRING()                                                      \
  if (auto why = TestKeyring::unavailableReason()) {                            \
    if (TestKeyring::required()) FAIL() << "no Secret Service on CI: " << *why; \
    GTEST_SKIP() << "no Secret Service here: " << *why;                         \
  }

struct KeyringWorld : AccountWorld {
  // The base has already built a client id on the file keychain, so replacing the keychain alone
  // would leave the id there. Both are replaced before makeStore(), which copies the pointers as
  // they are at that moment.
  KeyringWorld() {
    keychain = std::make_shared<SecretStoreKeychain>(
        std::make_shared<SecretServiceStore>(
            SecretServiceStore::Options{.schemaName = "com.sarnvpn.keychain.account-test", .timeout = std::chrono::seconds(3)}),
        file);
    clientID = std::make_shared<ClientID>(keychain);
  }
};

TEST(AccountKeyring, CodeAndClientIdLiveInTheKeyring) {
  SARN_NEED_KEYRING();
  // Declared before the world, so the keyring is there when the stores are built and outlives
  // them.
  TestKeyring keyring;
  KeyringWorld w;
  const std::string old = w.clientID->current();
  {
    // The scope ends the first store, so the second one has to read the code back from the keyring
    // and cannot rely on memory.
    auto store = w.makeStore();
    store->apply(nlohmann::json{{"email", "me@example.com"}, {"account_code", "SARN-K1"}}, "me@example.com");
    w.settle();
    EXPECT_EQ(w.storedCode(), "SARN-K1");
    EXPECT_FALSE(w.file->lookup(LiveAccountStore::codeAccount("sarnvpn")).value) << "not in the file beside it";
  }
  auto store = w.makeStore();
  w.settle();
  EXPECT_EQ(store->account(), (Account{"me@example.com", "SARN-K1"}));

  w.service.link(old, "me@example.com", "SARN-K1");
  // The outer optional tells whether the completion ran, the inner one holds the error message. A
  // set outer with an empty inner means success.
  std::optional<std::optional<std::string>> result;
  store->deleteAccount([&](std::optional<std::string> message) { result = message; });
  w.settle();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // Read from the keychain directly, so the check does not depend on what the ClientID object
  // holds in memory.
  const auto fresh = w.keychain->string(ClientID::kAccount);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(w.settings->stringForKey("cid"), fresh);
  EXPECT_FALSE(w.storedCode());
}

TEST(AccountKeyring, ALockedKeyringLoadsTheAddressAlone) {
  SARN_NEED_KEYRING();
  TestKeyring keyring;
  KeyringWorld w;
  {
    auto store = w.makeStore();
    store->save(Account{"me@example.com", "SARN-K2"});
    w.settle();
  }
  // Locked after settle(), when the code has already been written; the second store then meets a
  // stored code it cannot read.
  keyring.lockDefaultCollection();
  auto store = w.makeStore();
  EXPECT_EQ(store->account(), (Account{"me@example.com", std::nullopt}));
  w.settle();
  EXPECT_TRUE(store->account());
  EXPECT_EQ(store->account()->email, "me@example.com");
  keyring.unlockDefaultCollection();
}

}  // namespace
}  // namespace sarn::app
