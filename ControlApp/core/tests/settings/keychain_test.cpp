// One suite for the keychain on both of its backends: the private file alone, and a real
// gnome-keyring on the test's own session bus (with the file behind it).
#include <sarnvpn/settings/secret_keychain.hpp>

#include <platform/linux/secret_file_store.hpp>
#include <platform/linux/secret_service_store.hpp>
#include <platform/testing/memory_secret_store.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/test_keyring.hpp>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace sarn::app {
namespace {

namespace fs = std::filesystem;
using platform::linux_impl::SecretFileStore;
using platform::linux_impl::SecretServiceStore;
using platform::testing::MemorySecretStore;
using platform::testing::TempDir;
using platform::testing::TestKeyring;

// The tests store under a schema name of their own, and the second name plays an unrelated program
// that uses the same account names.
constexpr const char* kSchema = "com.sarnvpn.keychain.test";
constexpr const char* kOtherSchema = "org.example.other";

// The parameter of the suite below: which store is expected to hold the values.
enum class Backend { file, secretService };

// Skips a test that needs a real Secret Service where none can run, except on CI, where it fails.
#define SARN_NEED_KEYRING()                                                            \
  if (auto why = TestKeyring::unavailableReason()) {                                  \
    if (TestKeyring::required()) FAIL() << "no Secret Service on CI: " << *why;       \
    GTEST_SKIP() << "no Secret Service here: " << *why;                               \
  }

// Test names may hold only letters, digits and underscores, so the backends are spelled without
// spaces or dashes.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::file ? "File" : "SecretService";
}

// Items of `schema` with the account, counted by the Secret Service itself.
int serviceItems(const char* schema, const std::string& account) {
  // Without special flags libsecret also matches the schema's name, so items of another schema
  // with the same account are not counted. The attribute list ends with a null pointer.
  SecretSchema* s = secret_schema_new(schema, SECRET_SCHEMA_NONE, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns all matches; without it the search stops at one, and a duplicate
  // item would go unnoticed.
  GList* found = secret_password_search_sync(s, SECRET_SEARCH_ALL, nullptr, &error, "account", account.c_str(), nullptr);
  secret_schema_unref(s);
  if (error) {
    ADD_FAILURE() << "search failed: " << error->message;
    g_error_free(error);
    // -1 can never equal an expected count, so the caller's check fails too.
    return -1;
  }
  const int n = int(g_list_length(found));
  // The list owns a reference to each item, so both the nodes and the items have to be released.
  g_list_free_full(found, g_object_unref);
  return n;
}

// Reads the raw bytes. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs each test on both backends. The service pointer stays null for the file backend, and tests
// use it to tell the two apart. Members are destroyed in reverse order: the keychain goes first,
// then the stores, the keyring, and last the temporary folder that holds the file.
class KeychainSuite : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Created for both backends, because the keychain falls back to the file when the keyring
    // refuses a write.
    file = std::make_shared<SecretFileStore>(SecretFileStore::Options{.directory = tmp.path() / "keychain"});
    if (GetParam() == Backend::secretService) {
      // The macro leaves the function through FAIL or GTEST_SKIP, which works only in functions
      // returning void. Skipping in SetUp also keeps the test body from running.
      SARN_NEED_KEYRING();
      keyring = std::make_unique<TestKeyring>();
      service = std::make_shared<SecretServiceStore>(
          SecretServiceStore::Options{.schemaName = kSchema, .timeout = std::chrono::milliseconds(3000)});
      // Without this check the suite could pass on the file alone, since the keychain hides an
      // unreachable keyring.
      ASSERT_TRUE(service->reachable());
    }
    // The stores are shared with the fixture, so a test can look behind the keychain at what each
    // one holds.
    keychain = std::make_unique<SecretStoreKeychain>(service, file);
  }

  // Where the backend under test keeps the account: item count in the keyring, or in the file.
  int itemsOf(const std::string& account) {
    if (service) return serviceItems(kSchema, account);
    // Parses the file itself instead of asking the store. A missing or unreadable file counts as
    // zero items.
    const auto items = platform::linux_impl::secret_file::parse(slurp(file->file()));
    return items && items->contains(account) ? 1 : 0;
  }
  // Writes raw bytes past the keychain, as another writer could have.
  void storeRaw(const std::string& account, const std::string& bytes) {
    // The cast gives both branches of the conditional a common type; the two store classes are
    // otherwise unrelated to the compiler.
    platform::SecretStore& target = service ? static_cast<platform::SecretStore&>(*service) : *file;
    ASSERT_EQ(target.store(account, bytes), 0);
  }

  TempDir tmp{"sarn-keychain"};
  std::unique_ptr<TestKeyring> keyring;
  std::shared_ptr<SecretServiceStore> service;
  std::shared_ptr<SecretFileStore> file;
  std::unique_ptr<Keychain> keychain;
};

// Writing an account twice must replace the item. A second item beside the first would leave it
// open which value a read returns.
TEST_P(KeychainSuite, ARewriteLeavesOneItemHoldingTheNewValue) {
  keychain->set("first", "com.sarnvpn.cid");
  keychain->set("second", "com.sarnvpn.cid");
  EXPECT_EQ(keychain->string("com.sarnvpn.cid"), "second");
  EXPECT_EQ(itemsOf("com.sarnvpn.cid"), 1);
  if (service) {
    EXPECT_FALSE(fs::exists(file->file())) << "the keyring took the write; the file has no copy";
  }
}

// Reading or removing an account that was never written is no error, and another account's value
// stays untouched.
TEST_P(KeychainSuite, AnUnknownAccountReadsNothingAndRemovingItDoesNothing) {
  keychain->set("kept", "other");
  EXPECT_EQ(keychain->string("never-written"), std::nullopt);
  EXPECT_NO_THROW(keychain->remove("never-written"));
  EXPECT_EQ(keychain->string("never-written"), std::nullopt);
  EXPECT_EQ(keychain->string("other"), "kept");
}

TEST_P(KeychainSuite, DataThatIsNotUtf8ReadsAsNothing) {
  const struct {
    const char* name;
    // A std::string with an explicit length, because a plain literal would end at the NUL and the
    // case would lose its point.
    std::string bytes;
    // Malformed bytes read as no value at all, not as repaired text. An empty value is still a
    // value and differs from none.
    std::optional<std::string> want;
  } cases[] = {
      {"stray continuation byte", "\x80", std::nullopt},
      {"overlong slash", "\xc0\xaf", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"cut sequence", "ab\xe2\x82", std::nullopt},
      {"valid text with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid multibyte", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x94\x91", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x94\x91"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same account is reused, so each round replaces the bytes of the one before.
    storeRaw("raw", c.bytes);
    EXPECT_EQ(keychain->string("raw"), c.want);
  }
}

// The two names differ in one word, which would expose a lookup by prefix or part. Rewriting or
// removing one must leave the other alone.
TEST_P(KeychainSuite, AccountsAreIndependent) {
  keychain->set("pub", "wgtcp_public_key");
  keychain->set("priv", "wgtcp_private_key");
  keychain->set("pub2", "wgtcp_public_key");
  EXPECT_EQ(keychain->string("wgtcp_private_key"), "priv");
  keychain->remove("wgtcp_private_key");
  EXPECT_EQ(keychain->string("wgtcp_private_key"), std::nullopt);
  EXPECT_EQ(keychain->string("wgtcp_public_key"), "pub2");
}

TEST_P(KeychainSuite, AWriteTheKeyringRefusesGoesToTheFileAndABlockedFileThrows) {
  // The earlier value that both branches start from: in the keyring for one backend, in the file
  // for the other.
  keychain->set("old", "com.sarnvpn.cid");
  if (service) {
    // A locked keyring with no one to answer the unlock prompt (a cancelled prompt): the write is
    // bounded and the private file keeps the value, so that it survives a relaunch.
    auto quick = std::make_shared<SecretServiceStore>(
        SecretServiceStore::Options{.schemaName = kSchema, .timeout = std::chrono::milliseconds(500)});
    // Shares the fixture's file store but has a keyring client with a shorter timeout, which keeps
    // the wait for the unanswered prompt short.
    SecretStoreKeychain locked(quick, file);
    keyring->lockDefaultCollection();
    EXPECT_NO_THROW(locked.set("new", "com.sarnvpn.cid"));
    EXPECT_EQ(file->lookup("com.sarnvpn.cid").value, "new");
    EXPECT_EQ(locked.string("com.sarnvpn.cid"), "new") << "read back while the keyring stays locked";
    keyring->unlockDefaultCollection();
    // A relaunch with the keyring open reads the newer value, and the next write moves it there.
    SecretStoreKeychain relaunched(service, file);
    // The keyring still holds "old" from the start of the test, so this read proves that a copy in
    // the file takes precedence over the keyring's item.
    EXPECT_EQ(relaunched.string("com.sarnvpn.cid"), "new");
    relaunched.set("newest", "com.sarnvpn.cid");
    EXPECT_EQ(service->lookup("com.sarnvpn.cid").value, "newest");
    // The file's copy has to go once the keyring has the newer value; because the file is read in
    // preference, it would otherwise keep hiding it.
    EXPECT_EQ(file->lookup("com.sarnvpn.cid").value, std::nullopt);
    // The keyring now holds "newest", so the closing check for "old" applies to the file backend
    // alone.
    return;
  } else {
    // The folder turned into a file: nothing can be written there.
    fs::rename(tmp.path() / "keychain", tmp.path() / "moved");
    { std::ofstream(tmp.path() / "keychain") << "in the way"; }
    try {
      keychain->set("new", "com.sarnvpn.cid");
      ADD_FAILURE() << "a write into a blocked folder succeeded";
    } catch (const KeychainError& e) {
      // The error carries the system's errno: a part of the path is not a directory.
      EXPECT_EQ(e.code(), ENOTDIR);
    }
    // Puts the original folder back, so that the last check reads the value stored before the
    // failed write.
    fs::remove(tmp.path() / "keychain");
    fs::rename(tmp.path() / "moved", tmp.path() / "keychain");
  }
  EXPECT_EQ(keychain->string("com.sarnvpn.cid"), "old");
}

// Each test of the suite runs twice, with File or SecretService at the end of its name.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainSuite, ::testing::Values(Backend::file, Backend::secretService), backendName);

TEST(KeychainFile, FolderAndFileArePrivate) {
  TempDir tmp;
  // Neither level exists yet, so the store has to create the whole path by itself.
  const auto dir = tmp.path() / "share" / "com.sarnvpn.keychain";
  SecretStoreKeychain keychain(nullptr, std::make_shared<SecretFileStore>(SecretFileStore::Options{.directory = dir}));
  // With an empty umask nothing is masked away, so the private modes must come from the store
  // itself. The old mask is put back right after the write, as it applies to the whole process.
  const mode_t old = ::umask(0);
  keychain.set("v", "a");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits: the folder is
  // open to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "keychain.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(dir / "keychain.json").find("\"v\""), std::string::npos) << "values are not stored as typed";
}

// Two programs may use the same account name in one keyring. The schema name keeps their items
// apart for reading, writing and removing.
TEST(KeychainSecretService, AnotherSchemasItemIsNeverReadReplacedOrRemoved) {
  SARN_NEED_KEYRING();
  TestKeyring keyring;
  TempDir tmp;
  SecretServiceStore other({.schemaName = kOtherSchema});
  ASSERT_EQ(other.store("com.sarnvpn.cid", "theirs"), 0);
  SecretStoreKeychain keychain(std::make_shared<SecretServiceStore>(SecretServiceStore::Options{.schemaName = kSchema}),
                               std::make_shared<SecretFileStore>(SecretFileStore::Options{.directory = tmp.path()}));
  // The account exists, but under the other schema, so this keychain sees nothing.
  EXPECT_EQ(keychain.string("com.sarnvpn.cid"), std::nullopt);
  keychain.set("ours", "com.sarnvpn.cid");
  EXPECT_EQ(keychain.string("com.sarnvpn.cid"), "ours");
  EXPECT_EQ(other.lookup("com.sarnvpn.cid").value, "theirs");
  keychain.remove("com.sarnvpn.cid");
  EXPECT_EQ(keychain.string("com.sarnvpn.cid"), std::nullopt);
  EXPECT_EQ(other.lookup("com.sarnvpn.cid").value, "theirs");
  // Counted by the service itself: exactly the other program's item is left.
  EXPECT_EQ(serviceItems(kOtherSchema, "com.sarnvpn.cid"), 1);
}

TEST(KeychainSecretService, AValueWrittenWithoutAKeyringMovesThereAtTheNextWrite) {
  SARN_NEED_KEYRING();
  TempDir tmp;
  auto service = std::make_shared<SecretServiceStore>(SecretServiceStore::Options{.schemaName = kSchema});
  auto file = std::make_shared<SecretFileStore>(SecretFileStore::Options{.directory = tmp.path() / "k"});
  SecretStoreKeychain keychain(service, file);
  // The starting point of the test: with no keyring running, the next write has to go to the file.
  ASSERT_FALSE(service->reachable()) << "the private bus has no keyring yet";
  keychain.set("before", "com.sarnvpn.cid");
  EXPECT_EQ(file->lookup("com.sarnvpn.cid").value, "before");

  TestKeyring keyring;
  // The same store object, created before the keyring started, now reaches it; no restart of the
  // program is needed.
  ASSERT_TRUE(service->reachable());
  EXPECT_EQ(keychain.string("com.sarnvpn.cid"), "before") << "the file is still read once a keyring runs";
  keychain.set("after", "com.sarnvpn.cid");
  // The move creates one item in the keyring and leaves no second copy behind.
  EXPECT_EQ(serviceItems(kSchema, "com.sarnvpn.cid"), 1);
  EXPECT_EQ(service->lookup("com.sarnvpn.cid").value, "after");
  EXPECT_EQ(file->lookup("com.sarnvpn.cid").value, std::nullopt) << "the file's copy goes";
  EXPECT_EQ(keychain.string("com.sarnvpn.cid"), "after");
}

TEST(KeychainSecretService, NoSessionBusMeansTheFileAlone) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because the pointer from getenv may become invalid when the environment
  // changes.
  const std::string address = saved ? saved : "";
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = savedRuntime ? savedRuntime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Clearing the bus address alone is not enough, as a client can still find the bus through the
  // runtime directory. An empty folder takes its place.
  TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);  // no "bus" socket there
  SecretServiceStore service({.schemaName = kSchema});
  // Kept in a variable so that the environment is restored before the result is checked; later
  // tests in this process need the real bus.
  const bool reachable = service.reachable();
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(reachable);
}

// The status a write throws with; none when it succeeds.
std::optional<int> writeStatus(Keychain& keychain, std::string_view value, std::string_view account) {
  try {
    keychain.set(value, account);
    return std::nullopt;
  } catch (const KeychainError& e) {
    // The status comes from whichever store had the last word; the routing test tells them apart
    // by their numbers.
    return e.code();
  }
}

// The decisions between the two stores, with doubles that fail on demand.
TEST(KeychainRouting, ReadsAndRefusedWritesFallToTheFile) {
  // In-memory doubles, so this test needs no keyring and can make each store fail separately. The
  // number given to a fail call is the status it returns, and 0 ends the failure.
  auto service = std::make_shared<MemorySecretStore>();
  auto file = std::make_shared<MemorySecretStore>();
  SecretStoreKeychain keychain(service, file);
  ASSERT_EQ(file->store("a", "from-file"), 0);
  service->failLookups(2);
  EXPECT_EQ(keychain.string("a"), "from-file") << "a keyring that cannot answer falls to the file";
  service->failLookups(0);
  // The keyring refuses (a cancelled unlock prompt): the file keeps the value.
  service->failWrites(5);
  // No status means that the write succeeded from the caller's side, although the keyring refused
  // it.
  EXPECT_EQ(writeStatus(keychain, "new", "a"), std::nullopt);
  EXPECT_EQ(file->lookup("a").value, "new");
  EXPECT_EQ(keychain.string("a"), "new");
  // Neither takes it: the file's status.
  file->failWrites(13);
  // 13 and not 5: when both refuse, the caller gets the status of the file, which was tried last.
  EXPECT_EQ(writeStatus(keychain, "lost", "a"), 13);
  EXPECT_EQ(keychain.string("a"), "new") << "the last value that was kept";
  // The keyring takes a write again: the file's copy goes.
  service->failWrites(0);
  file->failWrites(0);
  // Both stores accept writes again, so the value goes to the keyring and the file's "new" is
  // removed.
  keychain.set("back", "a");
  EXPECT_EQ(service->lookup("a").value, "back");
  EXPECT_EQ(file->lookup("a").value, std::nullopt);
  EXPECT_EQ(keychain.string("a"), "back");
  // With no file store at all, a refusal throws the keyring's status.
  SecretStoreKeychain serviceOnly(service, nullptr);
  service->failWrites(5);
  // There is nothing to fall back to here, so the keyring's own 5 reaches the caller.
  EXPECT_EQ(writeStatus(serviceOnly, "x", "b"), 5);
  service->failWrites(0);
  service->setReachable(false);
  // An unreachable keyring is handled like a refusing one: the write lands in the file without an
  // error.
  keychain.set("new", "a");
  EXPECT_EQ(file->lookup("a").value, "new");
  file->failWrites(28);
  // With the keyring out of reach the file is the last resort, so its 28 is what the caller sees.
  EXPECT_EQ(writeStatus(keychain, "newer", "a"), 28);
  // The file double is still set to refuse writes, and the removal is expected to take effect all
  // the same.
  keychain.remove("a");
  EXPECT_EQ(keychain.string("a"), std::nullopt);
}

}  // namespace
}  // namespace sarn::app
