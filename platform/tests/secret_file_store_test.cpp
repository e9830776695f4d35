/*
 * Tests a store that keeps secrets in one JSON file, beside a lock file, in a private folder. The
 * fixture gives each test its own temporary tree and a store with a fixed clock, so the name of a
 * set-aside file is known in advance. store, lookup and clear report 0 or an errno value, and the
 * tests then look at the disk to see what was really left there. The last two suites check the
 * file format and the choice of the default folder without a store.
 */
#include <platform/linux/secret_file_store.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

using platform::testing::TempDir;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  // lstat reports on a link itself, not on its target. The mask keeps the setuid, setgid and
  // sticky bits, so an unexpected one shows up too.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing file and an empty one both give an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

class SecretFileStoreTest : public ::testing::Test {
 protected:
  TempDir tmp{"sarn-secrets"};
  // Neither "data" nor the folder below it exists yet, so the first write has to create both. This
  // member must stay below tmp, which it is built from.
  fs::path dir = tmp.path() / "data" / "com.example.keychain";
  // Each call gives a separate store on the same folder, which lets threads act as independent
  // writers.
  SecretFileStore make(std::chrono::milliseconds lockWait = std::chrono::milliseconds(2000)) {
    return SecretFileStore({.directory = dir, .lockWait = lockWait, .unixNow = [] { return std::int64_t{1700000000}; }});
  }
};

TEST_F(SecretFileStoreTest, CreatesAPrivateFolderAndFileWhateverTheUmask) {
  auto store = make();
  EXPECT_FALSE(fs::exists(dir)) << "a lookup must not create anything";
  EXPECT_EQ(store.lookup("a").status, 0);
  EXPECT_FALSE(fs::exists(dir));
  // With an empty umask nothing is masked off, so the modes seen below are the ones the store
  // itself sets. The umask belongs to the whole process and is put back before the first ASSERT,
  // which could leave the test early.
  const mode_t old = ::umask(0);
  const auto status = store.store("a", std::string("v\0w", 3));
  ::umask(old);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u) << "missing parents are private too";
  EXPECT_EQ(modeOf(store.file()), 0600u);
  EXPECT_EQ(store.lookup("a").value, std::string("v\0w", 3));
  EXPECT_EQ((namesIn(dir)), (std::vector<std::string>{"keychain.json", "keychain.lock"})) << "no temporary file is left";
  // An existing folder open to others is closed to them at the next write.
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(store.store("b", "x"), 0);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(SecretFileStoreTest, RefusesALinkedFileAndLeavesItsTargetAlone) {
  auto store = make();
  ASSERT_EQ(store.store("a", "1"), 0);
  const auto elsewhere = tmp.path() / "elsewhere.json";
  // The target is a copy of a valid store file, so being reached through a link is the only reason
  // to refuse it.
  spit(elsewhere, slurp(store.file()));
  fs::remove(store.file());
  fs::create_symlink(elsewhere, store.file());
  const std::string before = slurp(elsewhere);
  EXPECT_EQ(store.lookup("a").value, std::nullopt);
  EXPECT_NE(store.lookup("a").status, 0);
  EXPECT_NE(store.store("a", "2"), 0);
  EXPECT_NE(store.clear("a"), 0);
  EXPECT_EQ(slurp(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(store.file()));
}

TEST_F(SecretFileStoreTest, RefusesAFileOrFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  auto store = make();
  ASSERT_EQ(store.store("a", "1"), 0);
  // The file is given away first and the folder only after the file is back, so each ownership
  // check is met alone.
  ASSERT_EQ(::chown(store.file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(store.lookup("a").status, EPERM);
  EXPECT_EQ(store.store("a", "2"), EPERM);
  ASSERT_EQ(::chown(store.file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(store.lookup("a").status, EPERM);
  EXPECT_EQ(store.store("a", "2"), EPERM);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  // The old value also shows that neither refused write got through.
  EXPECT_EQ(store.lookup("a").value, "1");
}

TEST_F(SecretFileStoreTest, ACorruptFileReadsEmptyAndIsSetAsideAtTheNextWrite) {
  // Trailing spaces are valid JSON, so the text built with them is wrong in nothing but its size.
  const std::string big(SecretFileStore::kMaxFileBytes + 1, ' ');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"version\":1,"},
      {"not an object", "[1,2]"},
      {"another version", R"({"version":2,"items":{"a":"MQ=="}})"},
      {"items not an object", R"({"version":1,"items":[]})"},
      {"a value not a text", R"({"version":1,"items":{"a":1}})"},
      {"a value not base64", R"({"version":1,"items":{"a":"M!=="}})"},
      {"base64 without padding", R"({"version":1,"items":{"a":"MQ"}})"},
      {"over 1 MiB", R"({"version":1,"items":{"a":"MQ=="}})" + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is fixed, so every case sets its file aside under the same name; the previous
    // case's folder has to go first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    auto store = make();
    spit(store.file(), c.text);
    EXPECT_EQ(store.lookup("a").value, std::nullopt);
    EXPECT_EQ(store.lookup("a").status, 0);
    ASSERT_EQ(store.store("b", "2"), 0);
    // The bad file is kept byte for byte, and the suffix is the time given by unixNow.
    EXPECT_EQ(slurp(dir / "keychain.json.corrupt-1700000000"), c.text);
    EXPECT_EQ(store.lookup("b").value, "2");
    // Nothing is salvaged: even the readable item of the version 2 file is gone from the new one.
    EXPECT_EQ(store.lookup("a").value, std::nullopt);
  }
}

TEST_F(SecretFileStoreTest, AFailedWriteKeepsTheOldValue) {
  auto store = make();
  ASSERT_EQ(store.store("a", "old"), 0);
  // Writes past a tiny file-size limit fail with EFBIG, as a full disk would fail them.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // The default action of SIGXFSZ ends the process. Once it is ignored, the write fails with EFBIG
  // instead.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so it can be raised again without root.
  struct rlimit tiny = before;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto status = store.store("a", std::string(64, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(status, EFBIG);
  EXPECT_EQ(store.lookup("a").value, "old");
  // The half-written temporary file must be removed after the failure as well.
  EXPECT_EQ((namesIn(dir)), (std::vector<std::string>{"keychain.json", "keychain.lock"}));
  // A value that would take the file past its bound is refused the same way.
  EXPECT_EQ(store.store("a", std::string(SecretFileStore::kMaxFileBytes, 'x')), EFBIG);
  EXPECT_EQ(store.lookup("a").value, "old");
}

TEST_F(SecretFileStoreTest, AWriterThatCannotLockDoesNotWrite) {
  // The short wait keeps the refused write from taking the default two seconds.
  auto store = make(std::chrono::milliseconds(50));
  ASSERT_EQ(store.store("a", "1"), 0);
  // flock belongs to the open file description, so this second open conflicts with the store even
  // inside one process.
  const int held = ::open((dir / "keychain.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(store.store("a", "2"), EWOULDBLOCK);
  EXPECT_EQ(store.lookup("a").value, "1") << "reads need no lock";
  ::close(held);
  EXPECT_EQ(store.store("a", "2"), 0);
  EXPECT_EQ(store.lookup("a").value, "2");
}

TEST_F(SecretFileStoreTest, ConcurrentWritersKeepEachOthersItems) {
  // The 80 account names all differ, so an update lost between one writer's read and its write
  // shows as a lower count at the end.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A writer may have to wait behind seven others, so the lock wait is far longer than usual.
      auto store = make(std::chrono::milliseconds(10000));
      for (int i = 0; i < kEach; ++i)
        if (store.store("t" + std::to_string(t) + "." + std::to_string(i), std::to_string(i)) != 0) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const auto items = secret_file::parse(slurp(dir / "keychain.json"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), std::size_t(kThreads * kEach));
}

TEST_F(SecretFileStoreTest, ClearingAnUnknownAccountWritesNothing) {
  auto store = make();
  EXPECT_EQ(store.clear("nobody"), 0);
  EXPECT_FALSE(fs::exists(dir)) << "no folder is made to remove nothing";
  ASSERT_EQ(store.store("a", "1"), 0);
  struct stat before {};
  ASSERT_EQ(::stat(store.file().c_str(), &before), 0);
  EXPECT_EQ(store.clear("nobody"), 0);
  struct stat after {};
  ASSERT_EQ(::stat(store.file().c_str(), &after), 0);
  // A file put in place by a rename has a new inode, so the same number shows that the file was
  // not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(store.clear("a"), 0);
  EXPECT_EQ(store.lookup("a").value, std::nullopt);
}

TEST(SecretFileFormat, RoundTripsAnyBytesAndRefusesNonUtf8AccountNames) {
  // Lengths 0 to 3 cover every base64 padding: "a" gives YQ==, "ab" gives YWI= and "abc" gives
  // YWJj. The binary value is not valid UTF-8, so it could not stand in JSON as plain text.
  secret_file::Items items{{"empty", ""}, {"one", "a"}, {"two", "ab"}, {"three", "abc"}, {"binary", std::string("\0\xff\x80", 3)}};
  const auto text = secret_file::serialize(items);
  EXPECT_EQ(secret_file::parse(text), items);
  EXPECT_NE(text.find("\"three\": \"YWJj\""), std::string::npos) << text;
  // Account names are JSON keys and are not encoded; the byte 0xff never occurs in UTF-8, so
  // serializing must throw.
  EXPECT_THROW(secret_file::serialize({{std::string("\xff"), "x"}}), std::exception);
}

TEST(SecretFileDirectory, FollowsTheBaseDirectoryRules) {
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied because the setenv calls below may invalidate what getenv returned.
  const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
  // A relative or empty XDG_DATA_HOME counts as unset and falls back to HOME. A group that is not
  // a single plain name gives no folder at all, even under a good base.
  const struct {
    const char* xdg;
    const char* home;
    const char* group;
    std::optional<fs::path> want;
  } cases[] = {
      {"/x/data", "/h", "g.k", fs::path("/x/data/g.k")},
      {"relative/data", "/h", "g.k", fs::path("/h/.local/share/g.k")},
      {"", "/h", "g.k", fs::path("/h/.local/share/g.k")},
      {nullptr, "/h", "g.k", fs::path("/h/.local/share/g.k")},
      {"/x", "/h", "a/b", std::nullopt},
      {"/x", "/h", "..", std::nullopt},
      {"/x", "/h", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + c.group);
    if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(SecretFileStore::defaultDirectory(c.group), c.want);
  }
  if (savedXdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace sarn::platform::linux_impl
