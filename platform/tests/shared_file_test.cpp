/*
 * Tests files that several processes share through one directory: whole-file replacement, bounded
 * reads, appends, locks and updates made under a lock. Operations take a plain name inside the
 * opened directory and give a result that is false on failure; touch and remove give an error text
 * that is empty on success. The fixture opens a temporary directory, laid out with a shared group
 * when the tests run as root. Threads and second opens act as other processes, because flock locks
 * belong to an open file description and not to a thread.
 */
#include <platform/shared_file.hpp>
#include <platform/testing/other_user.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace sarn::platform {
namespace {

using testing::TempDir;

constexpr gid_t kSharedGroup = 4242;  // a group no user of the test has as primary group

// A file that cannot be opened reads as empty, so checks for an empty result do not prove that the
// file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes around the code under test to plant files, whose mode therefore follows the umask.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Lists hidden files, directories and links too, so a leftover temporary file of whatever name
// shows up. The order of the directory is unspecified, hence the sort.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one scope. The destructor puts the old one back even when a failed ASSERT
// leaves the test early. The umask belongs to the process, so threads running in that scope see it
// as well.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class SharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed layout: root's directory, the app user's group, setgid so files inherit it.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(tmp.path().c_str(), 0, kSharedGroup), 0);
      ASSERT_EQ(::chmod(tmp.path().c_str(), 02770), 0);
    }
    auto opened = SharedFiles::open(tmp.path());
    ASSERT_TRUE(opened) << opened.error;
    // The directory can only be opened once its owner and mode are set, so the member stays empty
    // until here. If an ASSERT above fails, gtest does not run the test body, and dir() never
    // meets an empty optional.
    files.emplace(std::move(*opened.value));
  }
  const SharedFiles& dir() const { return *files; }

  // Declared before files, so the open directory is let go before the temporary tree is deleted.
  TempDir tmp{"sarn-shared-file"};
  std::optional<SharedFiles> files;
};

TEST_F(SharedFilesTest, WriteReplacesWholeFileWithSharedModeAndGroupUnderAnyUmask) {
  // The last mask removes every permission from a new file, so 0660 can only come from a mode set
  // explicitly after creation.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ScopedUmask umask(mask);
    const std::string bytes = "contents under umask " + std::to_string(mask);
    auto stamp = dir().write("state.json", bytes);
    ASSERT_TRUE(stamp) << stamp.error;
    EXPECT_EQ(readFile(tmp / "state.json"), bytes);
    const auto st = statOf(tmp / "state.json");
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "umask " << mask;
    EXPECT_EQ(st.st_gid, statOf(tmp.path()).st_gid);
    // The stamp must describe the file now found under the name, so a caller can compare it later
    // to notice a replacement.
    EXPECT_EQ(stamp.value->ino, st.st_ino);
    EXPECT_EQ(stamp.value->size, static_cast<off_t>(bytes.size()));
  }
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"state.json"});  // no temporary left behind
}

TEST_F(SharedFilesTest, WriteGivesTheDirectorysGroupEvenWithoutSetgid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another group";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0770), 0);  // no setgid: new files start in root's group
  ASSERT_TRUE(dir().write("a", "x"));
  // Without setgid a new file gets the creating process's group, so each of the three ways to
  // create a file has to set the directory's group itself.
  EXPECT_EQ(statOf(tmp / "a").st_gid, kSharedGroup);
  ASSERT_TRUE(dir().openAppend("log", false));
  EXPECT_EQ(statOf(tmp / "log").st_gid, kSharedGroup);
  ASSERT_EQ(dir().touch("t"), "");
  EXPECT_EQ(statOf(tmp / "t").st_gid, kSharedGroup);
}

TEST_F(SharedFilesTest, PlantedLinksAreNeverFollowed) {
  TempDir outside("sarn-outside");
  writeFile(outside / "victim", "keep me");
  // Taken before any operation, since a chmod or chown that followed a link would change the
  // victim without touching its contents.
  const auto victimBefore = statOf(outside / "victim");
  // Each name is used by one operation below, so every one of them meets a link of its own.
  for (const char* name : {"target", "log", "touched", "t.lock", "sub"})
    std::filesystem::create_symlink(outside / "victim", tmp / name);

  // A write replaces the link itself; the file it pointed at is untouched.
  ASSERT_TRUE(dir().write("target", "new"));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "target"));
  EXPECT_EQ(readFile(tmp / "target"), "new");

  std::filesystem::create_symlink(outside / "victim", tmp / "read-me");
  const auto read = dir().read("read-me", 100);
  EXPECT_EQ(read.status, FileRead::Status::failed);
  EXPECT_NE(read.error.find("symbolic link"), std::string::npos) << read.error;
  // Unlike a write, which puts a new file under the name, these operations work on what is already
  // there, so a link has to be an error.
  EXPECT_FALSE(dir().openAppend("log", true));
  EXPECT_NE(dir().touch("touched"), "");
  EXPECT_FALSE(dir().lock("t.lock", {1, {}}));
  EXPECT_FALSE(dir().subdirectory("sub"));
  EXPECT_EQ(readFile(outside / "victim"), "keep me");
  const auto victimAfter = statOf(outside / "victim");
  EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
  EXPECT_EQ(victimAfter.st_gid, victimBefore.st_gid);
}

TEST_F(SharedFilesTest, ReadsAreBoundedAndRefuseWhatIsNotARegularFile) {
  writeFile(tmp / "ten", "0123456789");
  // Opening a FIFO for reading normally blocks until a writer comes, so a read that does not guard
  // against it would hang here.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0660), 0);
  std::filesystem::create_directory(tmp / "dir");
  struct Case {
    const char* name;
    std::size_t max;
    FileRead::Status status;
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and are not cut
  // short. An absent file has a status of its own, so callers can tell "not there yet" from a real
  // failure.
  const Case cases[] = {
      {"ten", 10, FileRead::Status::ok},       {"ten", 9, FileRead::Status::failed},
      {"ten", 1 << 20, FileRead::Status::ok},  {"absent", 10, FileRead::Status::missing},
      {"fifo", 10, FileRead::Status::failed},  {"dir", 10, FileRead::Status::failed},
  };
  for (const auto& c : cases) {
    const auto r = dir().read(c.name, c.max);
    EXPECT_EQ(r.status, c.status) << c.name << " max " << c.max << ": " << r.error;
    if (c.status == FileRead::Status::ok) {
      EXPECT_EQ(r.bytes, "0123456789");
    } else if (c.status == FileRead::Status::failed) {
      EXPECT_NE(r.error, "");
      EXPECT_EQ(r.bytes, "") << "a refused read hands out no bytes";
    }
  }
}

TEST_F(SharedFilesTest, TailReadsKeepTheEndOfALongerFileAndRefuseWhatReadRefuses) {
  writeFile(tmp / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0660), 0);
  // The link leads to a file that reads well under its own name, so only the link is refused.
  std::filesystem::create_symlink(tmp / "ten", tmp / "link");
  struct Case {
    const char* name;
    std::size_t max;
    FileRead::Status status;
    const char* bytes;
    std::uint64_t skipped;
  };
  // Whatever is left out at the front is counted: a limit of 4 on ten bytes gives "6789" and 6
  // skipped. A limit of 0 still succeeds, with no bytes and all 10 skipped. On success the bytes
  // given and those skipped add up to the file's size.
  const Case cases[] = {
      {"ten", 10, FileRead::Status::ok, "0123456789", 0}, {"ten", 4, FileRead::Status::ok, "6789", 6},
      {"ten", 1 << 20, FileRead::Status::ok, "0123456789", 0}, {"ten", 0, FileRead::Status::ok, "", 10},
      {"absent", 10, FileRead::Status::missing, "", 0},      {"fifo", 10, FileRead::Status::failed, "", 0},
      {"link", 10, FileRead::Status::failed, "", 0},
  };
  for (const auto& c : cases) {
    const auto r = dir().readTail(c.name, c.max);
    EXPECT_EQ(r.status, c.status) << c.name << " max " << c.max << ": " << r.error;
    EXPECT_EQ(r.bytes, c.bytes) << c.name << " max " << c.max;
    EXPECT_EQ(r.skipped, c.skipped) << c.name << " max " << c.max;
    if (c.status == FileRead::Status::failed) {
      EXPECT_NE(r.error, "");
    }
  }
}

TEST_F(SharedFilesTest, NamesThatAreNotPlainAreRefusedByEveryOperation) {
  // The last name holds a NUL and so needs its length; handed to a system call as a C string it
  // would silently become "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    const std::string shown(bad);
    EXPECT_EQ(dir().read(bad, 10).status, FileRead::Status::failed) << shown;
    EXPECT_FALSE(dir().write(bad, "x")) << shown;
    EXPECT_FALSE(dir().update(bad, 10, [](const FileRead&) { return std::optional<std::string>("x"); })) << shown;
    EXPECT_FALSE(dir().lock(bad)) << shown;
    EXPECT_FALSE(dir().subdirectory(bad)) << shown;
    EXPECT_FALSE(dir().openAppend(bad, false)) << shown;
    EXPECT_NE(dir().touch(bad), "") << shown;
    EXPECT_NE(dir().remove(bad), "") << shown;
  }
  // The refusals must come before anything is created, lock files and temporary files included.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

TEST_F(SharedFilesTest, UpdatesFromManyThreadsAreAllKept) {
  // 8 threads of 50 increments must end at 400; two updates that read the same number would lose
  // one.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each thread opens the directory itself, as a separate process would.
      auto own = SharedFiles::open(tmp.path());
      if (!own) return void(++failures);
      for (int i = 0; i < kEach; ++i) {
        // The change is given the current contents while the lock is held. The first caller finds
        // no file and starts from 0, so it writes "1".
        auto r = own.value->update("counter", 64, [](const FileRead& now) {
          const int n = now.status == FileRead::Status::ok ? std::stoi(now.bytes) : 0;
          return std::optional<std::string>(std::to_string(n + 1));
        });
        // The result tells whether the update worked, and the value inside it whether something
        // was written; here both must hold.
        if (!r || !*r.value) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readFile(tmp / "counter"), std::to_string(kThreads * kEach));
  // The lock file stays, shared like every other file.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"counter", "counter.lock"}));
  EXPECT_EQ(statOf(tmp / "counter.lock").st_mode & 07777, 0660u);
}

TEST_F(SharedFilesTest, UpdateThatCannotLockWritesNothing) {
  writeFile(tmp / "asks", "old");
  // A directory cannot be opened as a lock file, so the lock fails for a reason other than another
  // holder.
  std::filesystem::create_directory(tmp / "asks.lock");
  bool called = false;
  const auto r = dir().update("asks", 64, [&](const FileRead&) {
    called = true;
    return std::optional<std::string>("new");
  }, LockRetry{3, std::chrono::milliseconds(0)});
  EXPECT_FALSE(r);
  EXPECT_NE(r.error.find("no lock"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("asks.lock"), std::string::npos) << r.error;
  // The change must not run without the lock, since what it read could be out of date by the time
  // it is written.
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(tmp / "asks"), "old");
}

// Anyone in the group can take a lock and keep it: every wait for it ends at its deadline. The
// calls run aside so that a wait without a bound fails the test instead of hanging it.
TEST_F(SharedFilesTest, ALockKeptByAnotherHolderIsWaitedForOnlyUntilTheDeadline) {
  ASSERT_TRUE(dir().write("asks", "old"));
  auto holder = dir().tryLock("asks.lock");
  // tryLock answers on two levels: a false result is an error, while a good result with an empty
  // optional means that someone else holds the lock.
  ASSERT_TRUE(holder && holder.value->has_value()) << holder.error;
  const LockRetry brief{3, std::chrono::milliseconds(1), std::chrono::milliseconds(200)};
  // Runs the call on another thread and expects it to end within 30 seconds, far above the 200 ms
  // it is given, so that a slow machine does not fail the test.
  auto aside = [](auto call) {
    auto result = std::async(std::launch::async, std::move(call));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait has no bound";
    return result.get();
  };

  const auto locked = aside([&] { return dir().lock("asks.lock", brief); });
  EXPECT_FALSE(locked);
  EXPECT_NE(locked.error.find("held by another process"), std::string::npos) << locked.error;
  bool called = false;
  const auto updated = aside([&] {
    return dir().update("asks", 64, [&](const FileRead&) {
      called = true;
      return std::optional<std::string>("new");
    }, brief);
  });
  EXPECT_FALSE(updated);
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(tmp / "asks"), "old");
  // A reader is told the lock stayed held, not handed a descriptor as if it held it.
  EXPECT_FALSE(aside([&] { return SharedFiles::readLock(tmp / "asks.lock", std::chrono::milliseconds(200)); }));

  // Once the holder lets go, the same calls succeed.
  holder.value->reset();
  // The lock taken here is a temporary that is released at the end of the statement; otherwise the
  // read lock below would have to wait for it.
  EXPECT_TRUE(dir().lock("asks.lock", brief));
  // readLock also has two levels: the outer one is empty when the lock stayed held, and the inner
  // one when there is no lock file.
  const auto reading = SharedFiles::readLock(tmp / "asks.lock", std::chrono::milliseconds(200));
  ASSERT_TRUE(reading);
  EXPECT_TRUE(*reading);
  // No lock file: nobody has written in place, and the reader reads without one.
  const auto none = SharedFiles::readLock(tmp / "missing.lock");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A polled lock is no queue: a writer can lose many turns in a row to others. While the file the
// lock guards ("<name>.lock" and ".<name>.lock" guard <name>) keeps changing, holders are taking
// turns, and the wait goes on past `wait`, up to ten times that in all. Here one holder keeps the
// lock and writes the file, as a stream of other holders would.
TEST_F(SharedFilesTest, AWaitGoesOnWhileTheGuardedFileChangesUpToItsBoundInAll) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // The guarded file has to exist with known contents before anyone waits, so that each later
  // write counts as a change.
  ASSERT_TRUE(dir().write("asks", "0"));
  // Writes the file every 20 ms while it holds the lock, until `stop` or `writes` writes; gives
  // the longest pause between two signs of progress and the whole time held, both of which a
  // loaded machine can stretch.
  struct Held {
    Clock::duration longestPause;
    Clock::duration total;
  };
  // The lock is taken by value, so it lives in the writing thread and goes away with it. The loop
  // ends after the given number of writes or as soon as stop is set, whichever comes first.
  auto keepWriting = [&](std::optional<SharedFileLock> held, int writes, const std::atomic<bool>& stop) {
    const auto start = Clock::now();
    auto last = start;
    Clock::duration longest{};
    for (int i = 1; i <= writes && !stop; ++i) {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(dir().write("asks", std::to_string(i)));
      longest = std::max(longest, Clock::now() - last);
      last = Clock::now();
    }
    // Released before the last measurement, so the time up to the release counts as a pause too.
    held.reset();
    return Held{std::max(longest, Clock::now() - last), Clock::now() - start};
  };
  auto aside = [](auto call) {
    auto result = std::async(std::launch::async, std::move(call));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait has no bound";
    return result.get();
  };

  // Held for about 1.2 s of writes, more than twice the plain wait: an update and a taker of the
  // hidden lock wait it out.
  const LockRetry retry{3, 1ms, 500ms};
  struct Case {
    std::string lockName;
    std::function<std::string()> waiter;  // empty when it got the lock
  };
  const std::vector<Case> cases = {
      {"asks.lock", [&] {
         // The holder's last write is "60", so the file can only read "60+" if the update waited
         // for the release and then read the latest contents. A change applied to an earlier
         // number would show here.
         const auto r = dir().update("asks", 64, [](const FileRead& now) { return std::optional<std::string>(now.bytes + "+"); }, retry);
         if (!r) return r.error;
         return readFile(tmp / "asks") == "60+" ? std::string() : "the file holds " + readFile(tmp / "asks");
       }},
      {".asks.lock", [&] {
         // Succeeds only if the hidden name is also taken to guard "asks", since that is the only
         // file the holder keeps changing.
         const auto r = dir().lock(".asks.lock", retry);
         return r ? std::string() : r.error;
       }},
  };
  for (const auto& c : cases) {
    auto holder = dir().tryLock(c.lockName);
    ASSERT_TRUE(holder && holder.value->has_value()) << holder.error;
    // Never set in these cases: the holder stops by itself after its sixty writes.
    const std::atomic<bool> stop{false};
    // std::async copies its arguments, and an atomic cannot be copied, so it goes by reference.
    // The lock can only be handed over by moving it.
    auto writer = std::async(std::launch::async, keepWriting, std::move(*holder.value), 60, std::cref(stop));
    const std::string failed = aside(c.waiter);
    // The writer's own timings are fetched before the outcome is judged, because they decide
    // whether the waiter had to succeed.
    const auto held = writer.get();
    // The bound in all is ten plain waits; a loaded machine can stretch the 1.2 s hold past it.
    if (held.longestPause < retry.wait && held.total < 10 * retry.wait)
      EXPECT_EQ(failed, "") << c.lockName;
    else
      std::cout << "the holder paused " << std::chrono::duration_cast<std::chrono::milliseconds>(held.longestPause).count()
                << " ms and held " << std::chrono::duration_cast<std::chrono::milliseconds>(held.total).count()
                << " ms: the waiter may rightly have given up\n";
  }
  // A holder that writes without end keeps a waiter out only up to ten plain waits.
  {
    // Ten waits of 100 ms make 1 s, while 1000 writes 20 ms apart would take at least 20 s, so the
    // waiter has to give up long before the writer is done.
    const LockRetry brief{3, 1ms, 100ms};
    auto holder = dir().tryLock("asks.lock");
    ASSERT_TRUE(holder && holder.value->has_value()) << holder.error;
    std::atomic<bool> stop{false};
    auto writer = std::async(std::launch::async, keepWriting, std::move(*holder.value), 1000, std::cref(stop));
    const auto locked = aside([&] { return dir().lock("asks.lock", brief); });
    // Set only after the waiter has given up, so the file kept changing through the whole wait. It
    // also spares the test the rest of the writes.
    stop = true;
    // The writer refers to stop, so it has to end before this block does.
    writer.get();
    EXPECT_FALSE(locked);
    EXPECT_NE(locked.error.find("held by another process"), std::string::npos) << locked.error;
  }
}

TEST_F(SharedFilesTest, UpdateWhoseChangeThrowsLeavesTheFileAndReleasesTheLock) {
  ASSERT_TRUE(dir().write("asks", "old"));
  // The exception has to reach the caller unchanged; update may neither swallow it nor turn it
  // into an error result.
  EXPECT_THROW(dir().update("asks", 64, [](const FileRead&) -> std::optional<std::string> {
    throw std::runtime_error("change failed");
  }), std::runtime_error);
  EXPECT_EQ(readFile(tmp / "asks"), "old");
  // Another open file description can take the lock at once.
  const int fd = ::open((tmp / "asks.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes this fail at once if the lock is still held, instead of waiting for it.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  // A change that gives nothing leaves the file as it is (the same inode).
  const auto before = statOf(tmp / "asks").st_ino;
  auto r = dir().update("asks", 64, [](const FileRead& now) {
    EXPECT_EQ(now.bytes, "old");
    return std::optional<std::string>();
  });
  ASSERT_TRUE(r) << r.error;
  // Doing nothing is a success: the result is good, and the value inside says that no write took
  // place.
  EXPECT_FALSE(*r.value);
  EXPECT_EQ(statOf(tmp / "asks").st_ino, before);
}

TEST_F(SharedFilesTest, ReadersNeverSeeAPartialWrite) {
  // The two texts differ in length and in letter, so a shortened or mixed read equals neither. The
  // large one is big enough that writing it in place would leave time for a reader to catch it
  // half done.
  const std::string small(10, 'a'), large(256 * 1024, 'b');
  ASSERT_TRUE(dir().write("doc", small));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    auto own = SharedFiles::open(tmp.path());
    while (!stop) {
      // The limit of 1 MiB lies above the larger text, so a read is never refused for its size.
      const auto r = own.value->read("doc", 1 << 20);
      // A missing file counts as torn as well: the name must lead to a whole file at every moment,
      // with no gap between the old one and the new.
      if (r.status != FileRead::Status::ok || (r.bytes != small && r.bytes != large)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(dir().write("doc", i % 2 ? small : large));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // Without a single read the check above would pass for nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(SharedFilesTest, SubdirectoryIsSharedAndRefusedWhenUnsafe) {
  // This mask would take all group access from a new directory, so 02770 has to be set on purpose.
  ScopedUmask umask(077);
  auto sub = dir().subdirectory("notify");
  ASSERT_TRUE(sub) << sub.error;
  const auto st = statOf(tmp / "notify");
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, statOf(tmp.path()).st_gid);
  EXPECT_EQ(sub.value->group(), st.st_gid);
  ASSERT_TRUE(sub.value->write("x", "1"));
  EXPECT_EQ(readFile(tmp / "notify" / "x"), "1");
  ASSERT_TRUE(dir().subdirectory("notify"));  // an existing one is taken as it is

  std::filesystem::create_directory(tmp / "open");
  // Under the umask of this test the directory starts as 0700, so it has to be widened by hand.
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  const auto open = dir().subdirectory("open");
  EXPECT_FALSE(open);
  EXPECT_NE(open.error.find("writable by other users"), std::string::npos) << open.error;
  writeFile(tmp / "plain", "");
  EXPECT_FALSE(dir().subdirectory("plain"));
  if (::geteuid() == 0) {
    std::filesystem::create_directory(tmp / "foreign");
    // The group is the expected one, so the owner alone is left as the reason to refuse.
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), testing::kNobody, kSharedGroup), 0);
    const auto foreign = dir().subdirectory("foreign");
    EXPECT_FALSE(foreign);
    EXPECT_NE(foreign.error.find("owned by uid 65534"), std::string::npos) << foreign.error;
  }
}

TEST(SharedFilesPrivate, FolderAndFilesAreOwnersOnlyUnderAnyUmaskAndLinksAreRefused) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    TempDir tmp("sarn-private-file");
    // Unlike open(), openPrivate() is expected to create the levels that are missing.
    const auto dir = tmp / "share" / "app.id";  // two missing levels
    auto opened = SharedFiles::openPrivate(dir);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u) << "umask " << mask;
    ASSERT_TRUE(opened.value->write("log.json", "[1]"));
    ASSERT_TRUE(opened.value->write("log.json", "[2]"));  // a replacement keeps the mode
    EXPECT_EQ(statOf(dir / "log.json").st_mode & 07777, 0600u) << "umask " << mask;
    // A private file stays in the group of the process; there is no shared group to hand it to.
    EXPECT_EQ(statOf(dir / "log.json").st_gid, ::getegid());
    EXPECT_EQ(opened.value->read("log.json", 16).bytes, "[2]");
    // A private folder has no shared subdirectories, so the request is refused even though the
    // name is plain.
    EXPECT_FALSE(opened.value->subdirectory("sub"));
    // A folder made wide by someone is narrowed when opened.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(SharedFiles::openPrivate(dir));
    EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u);
  }
  // A second tree for the refusals, made after the last changed umask has been put back.
  TempDir tmp("sarn-private-file");
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(SharedFiles::openPrivate(tmp / "link"));
  EXPECT_FALSE(SharedFiles::openPrivate("relative/folder"));
  writeFile(tmp / "file", "x");
  EXPECT_FALSE(SharedFiles::openPrivate(tmp / "file"));
  // A plain file stands where a parent folder is needed, so the missing level below it cannot be
  // created.
  EXPECT_FALSE(SharedFiles::openPrivate(tmp / "file" / "below"));
  if (::geteuid() == 0) {
    std::filesystem::create_directory(tmp / "theirs");
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SharedFiles::openPrivate(tmp / "theirs"));  // another user's folder
  }
}

TEST(SharedFilesOpen, RefusesDirectoriesOutsideTheRules) {
  TempDir tmp("sarn-shared-open");
  std::filesystem::create_directory(tmp / "ok");
  std::filesystem::create_directory(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  std::filesystem::create_directory_symlink(tmp / "ok", tmp / "link");
  writeFile(tmp / "file", "");
  EXPECT_TRUE(SharedFiles::open(tmp / "ok"));
  struct Case {
    const char* name;
    const char* why;
  };
  // Each text is a fragment of the expected error. The "absent" case shows that open() does not
  // create the directory, and its text is the system's own message for a missing file.
  const Case cases[] = {{"open", "writable by other users"}, {"link", "symbolic link"},
                        {"file", "not a directory"}, {"absent", "No such file"}};
  for (const auto& c : cases) {
    const auto r = SharedFiles::open(tmp / c.name);
    EXPECT_FALSE(r) << c.name;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST_F(SharedFilesTest, AppendFileAddsAtTheEndAndTruncatesOnRequest) {
  ScopedUmask umask(077);
  // Both handles are opened on the empty file. If each kept its own position, the second would
  // write at 0 and overwrite "one"; appending instead moves to the current end at every write.
  auto a = dir().openAppend("extension.log", false);
  auto b = dir().openAppend("extension.log", false);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a.value->append("one\n"), "");
  ASSERT_EQ(b.value->append("two\n"), "");  // a second writer never overwrites the first
  ASSERT_EQ(a.value->append("three\n"), "");
  EXPECT_EQ(readFile(tmp / "extension.log"), "one\ntwo\nthree\n");
  EXPECT_EQ(statOf(tmp / "extension.log").st_mode & 07777, 0660u);

  auto fresh = dir().openAppend("extension.log", true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(readFile(tmp / "extension.log"), "");
  ASSERT_EQ(fresh.value->append("after\n"), "");
  // Truncating has to empty the same file and not put a new one in its place. The older handle
  // then still writes to the file under this name, and its text lands after "after" and not at its
  // former position.
  ASSERT_EQ(a.value->append("old handle\n"), "");
  EXPECT_EQ(readFile(tmp / "extension.log"), "after\nold handle\n");
}

TEST_F(SharedFilesTest, NamesListsRegularFilesAndRemoveDeletesWithoutFollowing) {
  TempDir outside("sarn-outside");
  writeFile(outside / "victim", "keep");
  ASSERT_TRUE(dir().write("a", "1"));
  ASSERT_TRUE(dir().write("b", "2"));
  std::filesystem::create_directory(tmp / "sub");
  std::filesystem::create_symlink(outside / "victim", tmp / "link");
  auto names = dir().names();
  ASSERT_TRUE(names) << names.error;
  // The names come in no particular order, so they are sorted first. The directory and the link
  // are left out of the list.
  std::sort(names.value->begin(), names.value->end());
  EXPECT_EQ(*names.value, (std::vector<std::string>{"a", "b"}));
  // Takes away the link itself; the check of the victim further down shows that its target was not
  // deleted.
  EXPECT_EQ(dir().remove("link"), "");
  EXPECT_EQ(dir().remove("a"), "");
  EXPECT_EQ(dir().remove("a"), "");  // already gone
  EXPECT_EQ(readFile(outside / "victim"), "keep");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"b", "sub"}));
}

TEST_F(SharedFilesTest, TryLockAndIsLockedSeeEveryOtherHolder) {
  // With no lock file there can be no holder, so the answer is a plain "not locked" and not an
  // error.
  auto probe = dir().isLocked("relay.lock");
  ASSERT_TRUE(probe) << probe.error;
  EXPECT_FALSE(*probe.value);
  EXPECT_FALSE(std::filesystem::exists(tmp / "relay.lock")) << "a probe must not create the lock file";

  auto held = dir().tryLock("relay.lock");
  ASSERT_TRUE(held) << held.error;
  ASSERT_TRUE(held.value->has_value());
  EXPECT_EQ(statOf(tmp / "relay.lock").st_mode & 07777, 0660u);
  EXPECT_TRUE(*dir().isLocked("relay.lock").value);
  auto second = dir().tryLock("relay.lock");  // another open file, as another process would have
  ASSERT_TRUE(second) << second.error;
  // Being held by someone else is an ordinary answer, so the result is good and only the optional
  // is empty.
  EXPECT_FALSE(second.value->has_value());
  // A probe leaves no lock behind: the holder's lock is still the only one.
  held.value->reset();
  EXPECT_FALSE(*dir().isLocked("relay.lock").value);
  // A lock left behind by the probe just before would make this attempt come back empty.
  EXPECT_TRUE(dir().tryLock("relay.lock").value->has_value());

  TempDir outside("sarn-outside");
  writeFile(outside / "victim", "");
  std::filesystem::create_symlink(outside / "victim", tmp / "linked.lock");
  // The result itself is tested, not the answer in it: a link has to give an error, since "not
  // locked" would let the caller go ahead.
  EXPECT_FALSE(dir().isLocked("linked.lock"));
  EXPECT_FALSE(dir().tryLock("linked.lock"));
}

TEST_F(SharedFilesTest, ExistingSubdirectoryOpensButNeverCreates) {
  // A missing directory is an error here, where subdirectory() would create it.
  const auto missing = dir().existingSubdirectory("notifications");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(tmp / "notifications"));
  ASSERT_TRUE(dir().subdirectory("notifications"));
  const auto found = dir().existingSubdirectory("notifications");
  ASSERT_TRUE(found) << found.error;
  EXPECT_EQ(found.value->path(), tmp / "notifications");
  std::filesystem::create_directory(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  // The rule against directories writable by others holds for existing ones opened this way too.
  EXPECT_FALSE(dir().existingSubdirectory("open"));
  EXPECT_FALSE(dir().existingSubdirectory(".."));
}

TEST_F(SharedFilesTest, NonDirectoryNamesListLinksAndSpecialFilesAndReadsCountNames) {
  ASSERT_TRUE(dir().write("a", "1"));
  std::filesystem::create_directory(tmp / "sub");
  std::filesystem::create_symlink(tmp / "a", tmp / "link");
  // A hard link is a regular file with the same inode, so only the link count shows that "a" has a
  // second name.
  std::filesystem::create_hard_link(tmp / "a", tmp / "second");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0660), 0);
  auto names = dir().nonDirectoryNames();
  ASSERT_TRUE(names) << names.error;
  std::sort(names.value->begin(), names.value->end());
  // Everything but the directory is listed, the link and the FIFO included, which names() would
  // leave out for the link.
  EXPECT_EQ(*names.value, (std::vector<std::string>{"a", "fifo", "link", "second"}));
  EXPECT_EQ(dir().read("a", 10).links, 2u);
  ASSERT_EQ(dir().remove("second"), "");
  // The count is taken anew at each read, so it falls back to 1 once the second name is gone.
  EXPECT_EQ(dir().read("a", 10).links, 1u);
}

TEST_F(SharedFilesTest, GroupMembersShareFilesThatOthersCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ASSERT_TRUE(dir().write("rules.json", "root wrote"));
  const auto path = tmp.path();
  // A member of the group reads what root wrote and updates it; its file stays shared.
  const int member = testing::runAsUser(testing::kNobody, testing::kNobody, {kSharedGroup}, [&] {
    // The callback reports through its return code, with a different number for each step, so a
    // failure shows how far the member got.
    auto own = SharedFiles::open(path);
    if (!own) return 2;
    if (own.value->read("rules.json", 100).bytes != "root wrote") return 3;
    auto r = own.value->update("rules.json", 100, [](const FileRead& now) {
      return std::optional<std::string>(now.bytes + ", member too");
    });
    // 0 needs both a successful update and a real write.
    return r && *r.value ? 0 : 4;
  });
  EXPECT_EQ(member, 0);
  EXPECT_EQ(readFile(tmp / "rules.json"), "root wrote, member too");
  const auto st = statOf(tmp / "rules.json");
  // An update puts a new file in place, so the owner becomes the one who wrote last. Access for
  // the others rests on the group and the mode, which have to stay the same.
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_gid, kSharedGroup);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Root can still replace the member's file, and an outsider cannot even open the directory.
  ASSERT_TRUE(dir().write("rules.json", "root again"));
  // The user is the same as before but lacks the shared group, so membership alone makes the
  // difference; 7 means that the open was refused.
  const int outsider = testing::runAsUser(testing::kNobody, testing::kNobody, {}, [&] {
    auto own = SharedFiles::open(path);
    return own ? 0 : 7;
  });
  EXPECT_EQ(outsider, 7);
}

}  // namespace
}  // namespace sarn::platform
