/*
 * Tests how the firewall's rules, flows, asks, protect state and first-party list are saved,
 * loaded and changed as JSON files in a shared directory. Tests act on a store and also on the
 * files behind it, planting or reading bytes directly and then comparing them with what load, save
 * and update report. The first group runs over a temporary directory with a small size limit,
 * followed by cases for a missing container and for the settings store. The last group uses the
 * Linux shared directory with forked tool processes and other user ids. Writes replace whole
 * documents, and update holds a lock file while it reads, changes and writes.
 */
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>
#include <platform/linux/shared_directory.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/other_user.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sarn::firewall {
namespace {

using platform::testing::TempDir;
using Kind = LoadResult<FWRules>::Kind;

// Serves as the group name passed to the store and, under SharedRoot, as the name of the directory
// below the root.
constexpr const char* kGroup = "group.test.firewall";
// A bare number is enough, since chown and setgroups take numeric ids and need no entry in the
// group database.
constexpr gid_t kSharedGroup = 4244;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// this returns. It writes in place and bypasses the store, its lock and its size limit.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The default environment lookup reports each name as unset, so results don't depend on the
// variables of the process running the tests. The sandbox test passes its own lookup to set one of
// them.
std::shared_ptr<kit::BrandRuntime> runtimeOver(std::shared_ptr<platform::SharedDirectory> dir,
                                                kit::BrandRuntime::Environment env = [](std::string_view) {
                                                  return std::optional<std::string>();
                                                }) {
  auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
      {"BrandID", "sarnvpn"}, {"BrandDisplayName", "SarnVPN"}, {"BrandAppGroup", kGroup},
      {"BrandTunnelBundleID", "t"}, {"BrandKeychainGroup", "k"}});
  return std::make_shared<kit::BrandRuntime>(bundle, std::move(dir), std::move(env));
}

// Only the id varies, so whole records can be compared and the id alone tells two asks apart.
FWAsk ask(std::string id) {
  return FWAsk{.id = std::move(id), .at = 1700000000.5, .app = "com.example.app", .pid = 9, .host = "example.com",
               .address = "192.0.2.1", .port = 443, .udp = false};
}

// Each flow differs by its index: number 257 gets pid 1257, host257.example.com and, because the
// last address part wraps at 256, 203.0.113.1.
FWFlows manyFlows(int n) {
  FWFlows log{.flows = {}, .since = 1700000000};
  for (int i = 0; i < n; ++i)
    log.append(FWFlow{.at = 1700000000.0 + i * 0.001, .app = "path:/usr/lib/firefox/firefox", .pid = 1000 + i,
                      .host = "host" + std::to_string(i) + ".example.com", .address = "203.0.113." + std::to_string(i % 256),
                      .port = 443, .udp = false, .verdict = FWVerdict::allow, .reason = "rule:app"});
  return log;
}

// The declaration order matters: the runtime's initializer reads the path of dir, and the store is
// built from the runtime. Moving a member up would use one that is not yet constructed.
class FirewallStoreTest : public ::testing::Test {
 protected:
  TempDir dir{"sarn-fwstore"};
  std::shared_ptr<kit::BrandRuntime> runtime =
      runtimeOver(std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
  // The limit is 1 << 20 = 1048576 bytes. The size tests exceed it with files of 2097152 spaces
  // plus a document and of exactly 1048577 spaces, so raising it means changing them too.
  FirewallStore store{runtime, FirewallStore::Options{.maxFileBytes = 1 << 20, .lockRetry = {3, std::chrono::milliseconds(1)}}};
};

// Rules are checked through load, rulesOrDefault and loadRules, which must agree on a good file;
// the other records are checked by a round trip.
TEST_F(FirewallStoreTest, EachRecordIsSavedWholeAndLoadedBack) {
  FWRules rules;
  rules.mode = FWRules::Mode::enforce;
  rules.apps["com.example.app"] = FWAppRule{.policy = FWAppRule::Policy::block, .name = "Example"};
  rules.updatedAt = 1700000000.75;
  ASSERT_TRUE(store.save(rules, files::rules, kGroup));
  EXPECT_EQ(*store.load<FWRules>(files::rules, kGroup).value, rules);
  EXPECT_EQ(store.rulesOrDefault(kGroup), rules);
  EXPECT_EQ(store.loadRules(kGroup), rules);
  // The file holds exactly the encoded text, with no header or closing newline, so other programs
  // can read it as plain JSON.
  EXPECT_EQ(readFile(dir / "firewall-rules.json"), *encode(rules));

  // The encoded log has to stay below the fixture's 1048576 bytes, or the load that follows would
  // be refused for its size.
  const FWFlows log = manyFlows(3000);
  ASSERT_TRUE(store.save(log, files::flows, kGroup));
  EXPECT_EQ(*store.load<FWFlows>(files::flows, kGroup).value, log);
  const FWProtectState state{.protectOnly = true, .lists = {{.id = "ads", .name = "Ads", .entries = 3}}, .updatedAt = 5};
  ASSERT_TRUE(store.save(state, files::protect, kGroup));
  EXPECT_EQ(*store.load<FWProtectState>(files::protect, kGroup).value, state);
  const FWFirstParty firstParty{.entries = {"example.com"}, .updatedAt = 6};
  ASSERT_TRUE(store.save(firstParty, files::firstParty, kGroup));
  EXPECT_EQ(*store.load<FWFirstParty>(files::firstParty, kGroup).value, firstParty);
}

// Load tells a missing file from one that failed, while rulesOrDefault gives default rules for
// both.
TEST_F(FirewallStoreTest, MissingAndUnreadableRulesGiveTheDefaults) {
  auto missing = store.load<FWRules>(files::rules, kGroup);
  EXPECT_EQ(missing.kind, Kind::missing);
  EXPECT_EQ(store.rulesOrDefault(kGroup), FWRules());

  struct Case {
    std::string what;
    std::string bytes;
    std::string mentions;
  };
  const std::string valid = *encode(FWRules());
  // Each case is refused for a different reason: a required key is absent, the text stops halfway,
  // or the size is over the limit. The last is a valid document behind 2 MiB of spaces, which JSON
  // allows, so its size is what makes it fail.
  const Case cases[] = {
      {"undecodable", R"({"version":1,"mode":"learn","apps":{}})", "useProtectMode: missing"},
      {"truncated", valid.substr(0, valid.size() / 2), "not JSON"},
      {"too large", std::string(2 << 20, ' ') + valid, "more than"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "firewall-rules.json", c.bytes);
    auto failed = store.load<FWRules>(files::rules, kGroup);
    EXPECT_EQ(failed.kind, Kind::failed) << c.what;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // error begins with the file name.
    EXPECT_EQ(failed.error.rfind("firewall-rules.json: ", 0), 0u) << c.what << ": " << failed.error;
    EXPECT_NE(failed.error.find(c.mentions), std::string::npos) << c.what << ": " << failed.error;
    EXPECT_EQ(store.rulesOrDefault(kGroup), FWRules()) << c.what;
  }
}

TEST_F(FirewallStoreTest, PlantedLinksAreNeitherReadNorWrittenThrough) {
  TempDir outside("sarn-fwstore-outside");
  FWRules theirs;
  // Enforce differs from the default mode, so rules read through the link would show up in the
  // comparison with FWRules() below.
  theirs.mode = FWRules::Mode::enforce;
  // The target is a well-formed rules file, which leaves the link itself as the reason for the
  // load to fail.
  writeFile(outside / "rules", *encode(theirs));
  std::filesystem::create_symlink(outside / "rules", dir / "firewall-rules.json");
  auto loaded = store.load<FWRules>(files::rules, kGroup);
  EXPECT_EQ(loaded.kind, Kind::failed);
  EXPECT_NE(loaded.error.find("symbolic link"), std::string::npos) << loaded.error;
  EXPECT_EQ(store.rulesOrDefault(kGroup), FWRules());
  // Saving has to replace the link under that name, not write to its target: afterwards the name
  // is no link and the outside file still has its old bytes.
  ASSERT_TRUE(store.save(FWRules(), files::rules, kGroup));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "firewall-rules.json"));
  EXPECT_EQ(readFile(outside / "rules"), *encode(theirs));
}

TEST_F(FirewallStoreTest, CorruptAsksAreReplacedByTheChangeAppliedToTheEmptyValue) {
  // Ask A is valid JSON but lacks required keys. Decoding fails as a whole, so A is not carried
  // over and the change starts from an empty value.
  writeFile(dir / "firewall-asks.json", R"({"pending":[{"id":"A"}],"answers":[]})");
  const FWAsks after = store.update(files::asks, kGroup, [](FWAsks& asks) { asks.pending.push_back(ask("B")); });
  const FWAsks expected{.pending = {ask("B")}, .answers = {}};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(*store.load<FWAsks>(files::asks, kGroup).value, expected);
}

// Questions and answers this version cannot read (a cut-off file, a later format, something that
// is not a file) are kept aside before the new file is written, never silently lost.
TEST_F(FirewallStoreTest, AnUnreadableAsksFileIsKeptAsideBeforeTheChange) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  // This is well-formed JSON, but its pending member is an object where an array is expected, so
  // it stands for a layout the decoder cannot read.
  const std::string future = R"({"version":2,"pending":{"byApp":{}},"answers":[]})";
  const Case cases[] = {
      {"cut off", [](const auto& p) { writeFile(p, R"({"pending":[{"id":"A","at":1,"app":"x")"); }},
      {"a later format", [&](const auto& p) { writeFile(p, future); }},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0660), 0); }},
  };
  const auto path = dir / std::string(files::asks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(path);
    // The type is taken before the update, because afterwards the name belongs to the new file. It
    // also keeps readFile away from the FIFO, where opening for reading would block until a writer
    // came.
    const auto before = std::filesystem::symlink_status(path).type();
    const std::string bytes = before == std::filesystem::file_type::regular ? readFile(path) : std::string();
    // A fresh capture for each case lets the check below expect exactly one message.
    sarn::testing::LogCapture log;
    const FWAsks after = store.update(files::asks, kGroup, [](FWAsks& asks) { asks.pending.push_back(ask("B")); });
    EXPECT_EQ(after, (FWAsks{.pending = {ask("B")}, .answers = {}}));
    EXPECT_EQ(*store.load<FWAsks>(files::asks, kGroup).value, after);
    std::vector<std::filesystem::path> aside;
    // The rest of the name after the prefix is not fixed here, so the kept file is found by
    // listing the directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("firewall-asks.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The entry itself has to be kept: a FIFO must come out as a FIFO, not as a regular file.
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), before);
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(readFile(aside[0]), bytes);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log.at(0).find("kept aside as " + aside[0].filename().string()), std::string::npos) << log.at(0);
    // Both names must be gone before the next case. A leftover kept file would make the count two,
    // and mkfifo fails when its path already exists.
    std::filesystem::remove(aside[0]);
    std::filesystem::remove(path);
  }
}

// A file larger than the store reads is an error: nothing is written over it, nothing cut off.
TEST_F(FirewallStoreTest, AnAsksFileTooLargeIsAnErrorAndStaysAsItIs) {
  const auto path = dir / std::string(files::asks);
  // One byte over the limit, 1048577, tests the boundary itself.
  const std::string large((1 << 20) + 1, ' ');
  writeFile(path, large);
  sarn::testing::LogCapture log;
  bool called = false;
  // Unlike an undecodable file, which is set aside and replaced, an oversized one stops the
  // update: the change is not run and the empty value is returned.
  EXPECT_EQ(store.update(files::asks, kGroup, [&](FWAsks&) { called = true; }), FWAsks());
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(path), large);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.at(0).find("more than"), std::string::npos) << log.at(0);
}

TEST_F(FirewallStoreTest, UpdateChangesTheFileAsTheFilterAndTheAppDo) {
  // The filter asks, the app answers (the question leaves, the answer joins), the filter resumes.
  store.update(files::asks, kGroup, [](FWAsks& a) { a.pending.push_back(ask("Q1")); });
  store.update(files::asks, kGroup, [](FWAsks& a) { a.pending.push_back(ask("Q2")); });
  const FWAnswer answer{.id = "Q1", .verdict = FWVerdict::block, .scope = FWAnswer::Scope::host};
  auto afterAnswer = store.update(files::asks, kGroup, [&](FWAsks& a) {
    std::erase_if(a.pending, [](const FWAsk& q) { return q.id == "Q1"; });
    a.answers.push_back(answer);
  });
  EXPECT_EQ(afterAnswer, (FWAsks{.pending = {ask("Q2")}, .answers = {answer}}));
  // Q1 has already left the pending list, so what removeAsk takes out here is its answer. Q2 has
  // to survive.
  auto afterResume = store.update(files::asks, kGroup, [](FWAsks& a) { removeAsk("Q1", a); });
  EXPECT_EQ(afterResume, (FWAsks{.pending = {ask("Q2")}, .answers = {}}));
  // The lock file stays beside the asks file.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "firewall-asks.json.lock"));
}

// When the lock cannot be taken, update still returns the current value but must neither run the
// change nor write.
TEST_F(FirewallStoreTest, AFailedLockWritesNothingAndIsLoggedOnce) {
  const FWAsks before{.pending = {ask("KEEP")}, .answers = {}};
  ASSERT_TRUE(store.save(before, files::asks, kGroup));
  const std::string bytes = readFile(dir / "firewall-asks.json");
  // A directory under the lock file's name cannot be opened as a lock file, so each attempt to
  // lock fails, even when the tests run as root.
  std::filesystem::create_directory(dir / "firewall-asks.json.lock");
  sarn::testing::LogCapture log;
  bool changed = false;
  // Three failed updates must give one message in total, so a lock that stays broken doesn't fill
  // the log.
  for (int i = 0; i < 3; ++i) {
    const FWAsks returned = store.update(files::asks, kGroup, [&](FWAsks& a) {
      changed = true;
      a.pending.clear();
    });
    EXPECT_EQ(returned, before);  // the value as it is, unchanged
  }
  EXPECT_FALSE(changed);
  EXPECT_EQ(readFile(dir / "firewall-asks.json"), bytes);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.at(0).find("firewall-asks.json.lock"), std::string::npos) << log.at(0);
}

TEST_F(FirewallStoreTest, AChangeThatThrowsLeavesTheFileAndReleasesTheLock) {
  ASSERT_TRUE(store.save(FWAsks{.pending = {ask("A")}, .answers = {}}, files::asks, kGroup));
  const std::string bytes = readFile(dir / "firewall-asks.json");
  // The list is cleared before the throw, so if the half-made change were written, the file's
  // bytes would differ.
  EXPECT_THROW(store.update(files::asks, kGroup, [](FWAsks& a) {
    a.pending.clear();
    throw std::runtime_error("no");
  }), std::runtime_error);
  EXPECT_EQ(readFile(dir / "firewall-asks.json"), bytes);
  // A separate open gets its own open file description, and flock treats that as a different
  // holder even within one process. If the lock were still held, the non-blocking attempt below
  // would fail instead of returning 0.
  const int fd = ::open((dir / "firewall-asks.json.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Eight threads share one store and each append is a read, a change and a write. If two of them
// overlapped, one ask would be lost, and an update that gave up on a busy lock would also lower
// the count of 8 * 50 = 400.
TEST_F(FirewallStoreTest, EightThreadsOfFiftyUpdatesLeaveFourHundredAsks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        store.update(files::asks, kGroup, [&](FWAsks& a) { a.pending.push_back(ask(std::to_string(t) + "-" + std::to_string(i))); });
    });
  for (auto& t : threads) t.join();
  const auto asks = store.load<FWAsks>(files::asks, kGroup);
  ASSERT_TRUE(asks.value) << asks.error;
  EXPECT_EQ(asks.value->pending.size(), 400u);
  // Each thread's asks are in its own order.
  std::map<int, int> next;
  for (const auto& a : asks.value->pending) {
    // Ids have the form thread-index, so "3-12" gives t = 3 and i = 12.
    const int t = std::stoi(a.id.substr(0, a.id.find('-'))), i = std::stoi(a.id.substr(a.id.find('-') + 1));
    // A new map entry starts at 0, which matches each thread's first index. Threads may
    // interleave, but within one thread a gap or a swap fails here.
    EXPECT_EQ(i, next[t]++) << a.id;
  }
}

TEST_F(FirewallStoreTest, ReadersNeverSeeAPartialDocumentDuring1000Writes) {
  // The large document spans many pages, so a torn read would show as a cut document.
  const FWFlows small = manyFlows(1), large = manyFlows(300);
  // A document is in place before the reader starts, so a missing file counts as bad from its
  // first read.
  ASSERT_TRUE(store.save(small, files::flows, kGroup));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop) {
      const auto r = store.load<FWFlows>(files::flows, kGroup);
      // Only whole documents of 1 or 300 flows are ever saved, so any other size, like a failed
      // load, counts as a bad read.
      if (!r.value || (r.value->flows.size() != 1 && r.value->flows.size() != 300)) ++bad;
      ++reads;
    }
  });
  // Even rounds write the large document and odd ones the small, so each save changes the length
  // of the file.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.save(i % 2 ? small : large, files::flows, kGroup));
  // The reader loops until this is set, so it has to come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  // Without at least one read, the zero count of bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

// The directory exists and could be written, but the runtime's environment has
// APP_SANDBOX_CONTAINER_ID set, and the store must then report no container. Each call has to fail
// or fall back to an empty value without touching the disk.
TEST(FirewallStoreSandbox, NoContainerMeansFailedLoadsAndNoWrites) {
  TempDir dir("sarn-fwstore");
  auto runtime = runtimeOver(std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()),
                             [](std::string_view name) {
                               return name == "APP_SANDBOX_CONTAINER_ID" ? std::optional<std::string>("anything")
                                                                         : std::nullopt;
                             });
  const FirewallStore store(runtime);
  EXPECT_FALSE(store.container(kGroup));
  EXPECT_EQ(store.defaults(kGroup), nullptr);
  auto loaded = store.load<FWRules>(files::rules, kGroup);
  EXPECT_EQ(loaded.kind, Kind::failed);
  EXPECT_EQ(loaded.error, std::string("no App Group container for ") + kGroup);
  EXPECT_EQ(store.rulesOrDefault(kGroup), FWRules());
  EXPECT_FALSE(store.save(FWRules(), files::rules, kGroup));
  bool called = false;
  EXPECT_EQ(store.update(files::asks, kGroup, [&](FWAsks&) { called = true; }), FWAsks());
  EXPECT_FALSE(called);
  // An empty directory also rules out a stray lock file, temporary file or settings file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FirewallStoreDefaults, TheProcesssOneSettingsStore) {
  TempDir dir("sarn-fwstore");
  auto runtime = runtimeOver(std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
  const FirewallStore store(runtime);
  auto first = store.defaults(kGroup);
  ASSERT_TRUE(first);
  // This compares shared pointers, so it asks for the same object, not an equal one. The next
  // check ties it to the runtime, which leaves one settings object for the process's store and
  // runtime together.
  EXPECT_EQ(first, store.defaults(kGroup));
  EXPECT_EQ(first, runtime->defaults());
  EXPECT_EQ(first->file(), dir / (std::string(kGroup) + ".plist"));
}

// ------------------------------------------------------------------------------------------------
// The real shared directory, other processes and other users.

class SharedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests run as another user, who must be able to pass through the root to reach the
    // group's directory.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // Only the path is set here. Each test creates the directory in the state it needs.
    shared = root / kGroup;
    runtime = runtimeOver(std::make_shared<platform::linux_impl::LinuxSharedDirectory>(
        platform::linux_impl::LinuxSharedDirectory::Options{.root = root.path()}));
    // The store needs a runtime, which exists only from this point on, so it is held in an
    // optional and built here.
    store.emplace(runtime);
  }
  // The installed layout: root's directory in the app user's group, 2770.
  void installLikeTheInstaller() {
    std::filesystem::create_directory(shared);
    // Giving the directory to uid 0 and a chosen group takes root privileges; without them this
    // assertion fails.
    ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
    // The leading 2 is the set-group-ID bit: files created inside take the directory's group
    // rather than their creator's. An explicit chmod also makes the mode independent of the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  }

  TempDir root{"sarn-fwroot"};
  std::filesystem::path shared;
  std::shared_ptr<kit::BrandRuntime> runtime;
  std::optional<FirewallStore> store;
};

// Starts the tool in a child process and returns without waiting, so several can run at once. A
// uid of 0 means "keep the caller's identity", not a switch to root; any other uid is also used as
// the group id.
pid_t spawnFwctl(uid_t uid, const std::vector<gid_t>& groups, std::vector<std::string> args) {
  std::string tool = SARN_FWCTL_TOOL;
  // The array points into tool and args, which therefore must not change or go away before execv.
  // Both are local copies, which also gives the writable characters that execv's signature asks
  // for.
  std::vector<char*> argv{tool.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    // The order matters: once setuid has given up root, changing the groups would be refused. Exit
    // status 125 marks a failed switch and 127 a failed exec, apart from the 0 and 2 that the
    // tests expect from the tool.
    if (uid != 0 && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A child ended by a signal gives -1, which no exit status can equal, so it cannot pass for a
// normal exit.
int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SharedRoot, UnsafeDirectoriesAreRefused) {
  // This is the link's target. It lets the test see whether a save went through the link.
  TempDir elsewhere("sarn-fwroot-elsewhere");
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"a symbolic link", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), shared); }},
      {"writable by others", [&] {
         std::filesystem::create_directory(shared);
         // An explicit chmod is needed, since the umask would normally strip the write permission
         // for others at creation.
         ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
       }},
  };
  // Only root can give a directory to another user, so this case is left out otherwise.
  if (::geteuid() == 0)
    cases.push_back({"owned by another user", [&] {
                       std::filesystem::create_directory(shared);
                       ASSERT_EQ(::chown(shared.c_str(), platform::testing::kNobody, kSharedGroup), 0);
                     }});
  for (const auto& c : cases) {
    // Clears what the previous case made. For the link this removes the link and not its target,
    // and a missing path is no error in the first round.
    std::filesystem::remove_all(shared);
    c.make();
    EXPECT_FALSE(store->container(kGroup)) << c.what;
    auto loaded = store->load<FWRules>(files::rules, kGroup);
    EXPECT_EQ(loaded.error, std::string("no App Group container for ") + kGroup) << c.what;
    EXPECT_FALSE(store->save(FWRules(), files::rules, kGroup)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "firewall-rules.json")) << c.what;
  }
}

// Separate processes share nothing but the files, so here the lock file alone has to keep the
// updates apart.
TEST_F(SharedRoot, EightProcessesOfFiftyUpdatesLeaveFourHundredAsks) {
  installLikeTheInstaller();
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p)
    children.push_back(spawnFwctl(0, {}, {"--root", root.path().string(), "--group", kGroup, "asks", "add", "--count",
                                          "50", "--id-prefix", "P" + std::to_string(p)}));
  // The children are all started before the first wait, so their updates can overlap.
  for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);
  const auto asks = store->load<FWAsks>(files::asks, kGroup);
  ASSERT_TRUE(asks.value) << asks.error;
  EXPECT_EQ(asks.value->pending.size(), 400u);
  std::set<std::string> ids;
  for (const auto& a : asks.value->pending) ids.insert(a.id);
  // The count alone could hide a duplicate that stands in for a lost ask. With prefixes P0 to P7,
  // 400 distinct ids rule that out.
  EXPECT_EQ(ids.size(), 400u);
}

TEST_F(SharedRoot, RootsFilesAreSharedWithTheGroupAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  installLikeTheInstaller();
  // A mask of 0 removes nothing and 077 would strip the group's access. The files must end up as
  // 0660 under both, so their mode cannot be left to the umask.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    ASSERT_TRUE(store->save(FWRules(), files::rules, kGroup));
    store->update(files::asks, kGroup, [](FWAsks& a) { a.pending.push_back(ask("root")); });
    ::umask(old);
    for (const char* name : {"firewall-rules.json", "firewall-asks.json", "firewall-asks.json.lock"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0) << name;
      // The mask 07777 drops the file type but keeps the special bits, so a stray set-ID or sticky
      // bit would fail too.
      EXPECT_EQ(st.st_mode & 07777, 0660u) << name << " under umask " << mask;
      EXPECT_EQ(st.st_gid, kSharedGroup) << name;
    }
  }
  // A member of the group (the app's user) updates the asks file through the same store.
  EXPECT_EQ(waitExit(spawnFwctl(platform::testing::kNobody, {kSharedGroup},
                                {"--root", root.path().string(), "--group", kGroup, "asks", "add", "--id-prefix", "member"})),
            0);
  const auto asks = store->load<FWAsks>(files::asks, kGroup);
  ASSERT_TRUE(asks.value) << asks.error;
  // Two asks come from the two umask rounds above and one from the group member, whose ask was
  // appended last.
  ASSERT_EQ(asks.value->pending.size(), 3u);
  EXPECT_EQ(asks.value->pending.back().id, "member-0");
  // Someone outside the group can neither use the directory nor open a file in it.
  EXPECT_EQ(waitExit(spawnFwctl(platform::testing::kNobody, {},
                                {"--root", root.path().string(), "--group", kGroup, "show", "asks"})),
            2);
  const auto file = shared / "firewall-asks.json";
  // The child reports 0 only for a refusal with EACCES. A successful open or another error, such
  // as a missing file, gives 1.
  EXPECT_EQ(platform::testing::runAsUser(platform::testing::kNobody, platform::testing::kNobody, {}, [&] {
              const int fd = ::open(file.c_str(), O_RDONLY);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace sarn::firewall
