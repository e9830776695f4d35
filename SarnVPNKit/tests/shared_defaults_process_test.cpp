// Several processes over one settings file, through the sarn-defaults tool (fork and exec).
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace sarn::kit {
namespace {

using platform::testing::TempDir;

pid_t spawnTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string tool = SARN_DEFAULTS_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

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
  for (int i = 0; i < kWrites; ++i) store->setInteger(i, "c." + std::to_string(i));
  ASSERT_EQ(waitFor(a), 0);
  ASSERT_EQ(waitFor(b), 0);
  const auto all = SharedDefaults::create(dir.path(), "group.mp")->dictionaryRepresentation();
  EXPECT_EQ(all.size(), 3u * kWrites);
  for (const char* prefix : {"a.", "b.", "c."})
    for (int i = 0; i < kWrites; ++i) {
      const auto it = all.find(prefix + std::to_string(i));
      ASSERT_NE(it, all.end()) << prefix << i;
      EXPECT_EQ(it->second, plist::Value(i));
    }
}

TEST(SharedDefaultsProcesses, WriteOfAnotherProcessIsSeenAtTheNextRead) {
  TempDir dir("sarn-defaults-mp");
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  store->setObject(Object("first"), "region");
  store->setInteger(1, "mine");
  ASSERT_EQ(store->stringForKey("region"), "first");
  ASSERT_EQ(waitFor(spawnTool({dir.path().string(), "group.mp", "set", "region", "second"})), 0);
  EXPECT_EQ(store->stringForKey("region"), "second");
  EXPECT_EQ(store->integerForKey("mine"), 1);  // the other process started from the file's keys
  ASSERT_EQ(waitFor(spawnTool({dir.path().string(), "group.mp", "remove", "mine"})), 0);
  EXPECT_EQ(store->objectForKey("mine"), std::nullopt);
  EXPECT_EQ(store->dictionaryRepresentation().size(), 1u);
}

TEST(SharedDefaultsProcesses, ToolReadsWhatThisProcessWrote) {
  TempDir dir("sarn-defaults-mp");
  auto store = SharedDefaults::create(dir.path(), "group.mp");
  store->setInteger(-12, "n");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::execl(SARN_DEFAULTS_TOOL, SARN_DEFAULTS_TOOL, dir.path().c_str(), "group.mp", "get", "n", nullptr);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "-12\n");
}

}  // namespace
}  // namespace sarn::kit
