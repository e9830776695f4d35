// Several processes over one settings file, through the sarn-defaults tool (fork and exec).
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace sarn::kit {
namespace {

using platform::testing::TempDir;

// The argument list is complete before fork, so the child has nothing left to allocate. execv
// wants writable pointers, hence the copy of the strings, which must not be changed once their
// addresses are taken. The list has to end with a null pointer.
pid_t spawnTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string tool = SARN_DEFAULTS_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // execv returns only on failure. The child then leaves through _exit, so it does not run on into
  // the tests or the parent's exit handlers, and 127 tells the parent that the tool did not start.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the exit code of the child, or -1 when it was ended by a signal or could not be waited
// for, so a crash is not mistaken for success.
int waitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedDefaultsProcesses, ConcurrentWritersOfDifferentKeysKeepBoth) {
  TempDir dir("sarn-defaults-mp");
  constexpr int kWrites = 100;
  // Each process reads, changes and rewrites the whole file for every key; without the lock
  // around read-modify-write, overlapping writes would drop the other process's keys.
  const pid_t a = spawnTool({dir.path().string(), "group.mp", "fill", "a.", std::to_string(kWrites)});
  const pid_t b = spawnTool({dir.path().string(), "group.mp", "fill", "b.", std::to_string(kWrites)});
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  // This process is the third writer and runs while the two children do, which makes 3 times 100
  // keys in the end.
  for (int i = 0; i < kWrites; ++i) store->setInteger(i, "c." + std::to_string(i));
  ASSERT_EQ(waitFor(a), 0);
  ASSERT_EQ(waitFor(b), 0);
  // A new store is opened so that the result is read from the file and not from what the first one
  // holds.
  const auto all = SharedDefaults::create(dir.path(), "group.mp")->dictionaryRepresentation();
  EXPECT_EQ(all.size(), 3u * kWrites);
  for (const char* prefix : {"a.", "b.", "c."})
    for (int i = 0; i < kWrites; ++i) {
      const auto it = all.find(prefix + std::to_string(i));
      ASSERT_NE(it, all.end()) << prefix << i;
      EXPECT_EQ(it->second, plist::Value(i));
    }
}

// Appends `count` items to the array under "list" in a forked child, one update each.
pid_t appendInChild(const std::filesystem::path& dir, const std::string& prefix, int count) {
  // The parent returns at once with the child's id. The child opens its own store, and its exit
  // status says whether all its updates succeeded.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto store = SharedDefaults::create(dir, "group.mp");
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    // The call stands to the left of "&& ok", so the remaining updates are still made after one
    // has failed.
    ok = store->update({"list"}, [&](const SharedDefaults::Current& current) {
      // The callback gets the value as read under the lock, copies the items and adds its own. A
      // missing key, or one that is no array, starts an empty list.
      Object::Array items;
      if (const auto& v = current.at("list"))
        if (const auto* a = v->get<plist::Array>())
          for (const auto& e : *a) items.emplace_back(e);
      items.emplace_back(prefix + std::to_string(i));
      return SharedDefaults::Changes{{"list", Object(std::move(items))}};
    }) && ok;
  }
  ::_exit(ok ? 0 : 1);
}

TEST(SharedDefaultsProcesses, ConcurrentUpdatesOfOneKeyKeepEveryChange) {
  TempDir dir("sarn-defaults-mp");
  constexpr int kItems = 150;
  // Both read the same key and write it back; only the read under the lock keeps both.
  const pid_t a = appendInChild(dir.path(), "a.", kItems);
  const pid_t b = appendInChild(dir.path(), "b.", kItems);
  ASSERT_EQ(waitFor(a), 0);
  ASSERT_EQ(waitFor(b), 0);
  const auto list = SharedDefaults::create(dir.path(), "group.mp")->stringArrayForKey("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u * kItems);
  // The size of 300 together with 300 different names found shows that nothing was lost and
  // nothing was added twice.
  std::set<std::string> seen(list->begin(), list->end());
  for (const char* prefix : {"a.", "b."})
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(seen.count(prefix + std::to_string(i))) << prefix << i;
}

TEST(SharedDefaultsProcesses, UpdateReadsTheNamedKeysAndWritesOnlyWhatItReturns) {
  TempDir dir("sarn-defaults-mp");
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  store->setInteger(4, "n");
  store->setObject(Object("keep"), "other");
  // Another store instance changes "n" behind this one's cache.
  SharedDefaults::create(dir.path(), "group.mp")->setInteger(5, "n");
  SharedDefaults::Current seen;
  // An empty result means that nothing is to be written. That is no failure, so update still
  // returns true.
  EXPECT_TRUE(store->update({"n", "missing"}, [&](const SharedDefaults::Current& current) {
    seen = current;
    return std::optional<SharedDefaults::Changes>();
  }));
  // Each named key has an entry, and a key without a value has an empty one. A callback can
  // therefore use at() without checking first.
  ASSERT_EQ(seen.size(), 2u);
  // 5 and not 4: the value comes from the file and not from this store's cache.
  EXPECT_EQ(seen.at("n"), plist::Value(std::int64_t{5}));
  EXPECT_FALSE(seen.at("missing"));
  // An empty value removes its key. "stamp" is written although it was not among the keys asked
  // for, and "other" stays untouched because it was not returned.
  EXPECT_TRUE(store->update({"n"}, [](const SharedDefaults::Current&) {
    return SharedDefaults::Changes{{"n", std::nullopt}, {"stamp", Object(1.5)}};
  }));
  auto other = SharedDefaults::create(dir.path(), "group.mp");
  EXPECT_FALSE(other->objectForKey("n"));
  EXPECT_EQ(other->doubleForKey("stamp"), 1.5);
  EXPECT_EQ(other->stringForKey("other"), "keep");

  // Without the lock nothing is read and nothing written.
  const auto lockPath = dir.path() / ".group.mp.plist.lock";
  std::filesystem::remove(lockPath);
  // A directory in place of the lock file cannot be opened for locking, so update has to fail
  // before it calls the function.
  std::filesystem::create_directory(lockPath);
  bool called = false;
  EXPECT_FALSE(store->update({"n"}, [&](const SharedDefaults::Current&) {
    called = true;
    return SharedDefaults::Changes{{"n", Object(9)}};
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(SharedDefaults::create(dir.path(), "group.mp")->objectForKey("n"));
}

TEST(SharedDefaultsProcesses, WriteOfAnotherProcessIsSeenAtTheNextRead) {
  TempDir dir("sarn-defaults-mp");
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  store->setObject(Object("first"), "region");
  store->setInteger(1, "mine");
  ASSERT_EQ(store->stringForKey("region"), "first");
  // The child is waited for before the next read, so its write is finished by then.
  ASSERT_EQ(waitFor(spawnTool({dir.path().string(), "group.mp", "set", "region", "second"})), 0);
  EXPECT_EQ(store->stringForKey("region"), "second");
  EXPECT_EQ(store->integerForKey("mine"), 1);  // the other process started from the file's keys
  ASSERT_EQ(waitFor(spawnTool({dir.path().string(), "group.mp", "remove", "mine"})), 0);
  EXPECT_EQ(store->objectForKey("mine"), std::nullopt);
  // "mine" has been removed by the other process, which leaves only "region".
  EXPECT_EQ(store->dictionaryRepresentation().size(), 1u);
}

TEST(SharedDefaultsProcesses, ToolReadsWhatThisProcessWrote) {
  TempDir dir("sarn-defaults-mp");
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  store->setInteger(-12, "n");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child sends its standard output into the pipe. The parent closes its own writing end
  // first, since otherwise read would wait forever if the child ended without output.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::execl(SARN_DEFAULTS_TOOL, SARN_DEFAULTS_TOOL, dir.path().c_str(), "group.mp", "get", "n", nullptr);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buf[64] = {};
  // One byte of the buffer is left as a terminator. A single read is enough for this short output,
  // and a failed or empty read gives an empty text below.
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "-12\n");
}

}  // namespace
}  // namespace sarn::kit
