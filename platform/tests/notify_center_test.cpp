/*
 * Checks notifications that are posted by name and carried by files in a notify directory, first
 * between centers in one process and then across users with a child tool. A center delivers either
 * from its own thread, after startThread(), or on the caller's thread through dispatch(), which a
 * test drives from a poll loop or an asio loop. Handlers count deliveries under a lock, and the
 * test waits on those counts with a time bound. Observers are registered before the posts they
 * should hear, as earlier posts are not replayed.
 */
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/testing/other_user.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace sarn::platform {
namespace {

using linux_impl::InotifyNotifyCenter;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr gid_t kSharedGroup = 4243;
constexpr auto kWait = 10s;  // generous: only a failing test waits this long

// Counts deliveries per name; waits for a count with a bound.
class Heard {
 public:
  NotifyCenter::Handler counter(std::string name) {
    // The name is copied into the handler, but the Heard object is only pointed to, so it must
    // outlive the observations that use it; the tests declare it before them. The handler may run
    // on a center's thread, hence the lock.
    return [this, name] {
      std::lock_guard guard(mutex_);
      ++counts_[name];
      changed_.notify_all();
    };
  }
  bool waitFor(const std::string& name, int atLeast) {
    std::unique_lock lock(mutex_);
    // Waits for at least the count, not for exactly it, since one change can be delivered more
    // than once. A name not heard yet gets a zero entry from the lookup. The result is that of the
    // condition itself, so false means the bound has passed.
    return changed_.wait_for(lock, kWait, [&] { return counts_[name] >= atLeast; });
  }
  int count(const std::string& name) {
    std::lock_guard guard(mutex_);
    return counts_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

std::unique_ptr<InotifyNotifyCenter> makeCenter(const std::filesystem::path& dir) {
  auto c = InotifyNotifyCenter::create(dir);
  EXPECT_TRUE(c) << c.error;
  // A failed creation is reported above and gives null, so each test asserts on the pointer before
  // using it.
  return c ? std::move(*c.value) : nullptr;
}

// Runs dispatch() until `done` holds or the bound passes; for centers delivered by the caller.
bool dispatchUntil(InotifyNotifyCenter& center, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    // Polls for only 50 ms at a time, so that `done` and the time bound are looked at again even
    // when nothing arrives. dispatch() is then called whether or not there is input, so it must
    // not block on an empty queue.
    pollfd p{center.descriptor(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) return false;
    ::poll(&p, 1, 50);
    center.dispatch();
  }
  return true;
}

TEST(NotifyCenter, PostersHearTheirOwnPostsAndOthersHearThemToo) {
  TempDir dir("sarn-notify");
  auto poster = makeCenter(dir.path());
  auto other = makeCenter(dir.path());  // a second center stands in for another process here
  ASSERT_TRUE(poster && other);
  Heard heard;
  auto own = poster->observe("com.sarnvpn.firewall.asks", heard.counter("own"));
  auto theirs = other->observe("com.sarnvpn.firewall.asks", heard.counter("theirs"));
  auto unrelated = other->observe("com.sarnvpn.firewall.rules", heard.counter("rules"));
  poster->startThread();
  other->startThread();

  ASSERT_TRUE(poster->post("com.sarnvpn.firewall.asks"));
  EXPECT_TRUE(heard.waitFor("own", 1));
  EXPECT_TRUE(heard.waitFor("theirs", 1));
  // A later post of another name is heard, and the first name was not heard for it.
  ASSERT_TRUE(other->post("com.sarnvpn.firewall.rules"));
  EXPECT_TRUE(heard.waitFor("rules", 1));
  EXPECT_EQ(heard.count("theirs"), 1);
  // The post left a file of the shared kind in the notify directory.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "notify" / "com.sarnvpn.firewall.asks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(NotifyCenter, CancelledObserversHearNothingAndMayCancelThemselves) {
  TempDir dir("sarn-notify");
  auto center = makeCenter(dir.path());
  ASSERT_TRUE(center);
  Heard heard;
  auto gone = center->observe("n", heard.counter("gone"));
  auto stays = center->observe("n", heard.counter("stays"));
  // Declared empty and assigned afterwards, because the handler refers to the very observation
  // that observe() returns.
  NotifyObservation self;
  int selfCalls = 0;
  self = center->observe("n", [&] {
    ++selfCalls;
    self.cancel();  // from inside its own handler: must not wait for itself
  });
  gone.cancel();
  center->startThread();
  ASSERT_TRUE(center->post("n"));
  // Waiting between the posts keeps the kernel from merging two equal events into one. The second
  // round is what shows that the handler which cancelled itself is not called again.
  ASSERT_TRUE(heard.waitFor("stays", 1));
  ASSERT_TRUE(center->post("n"));
  ASSERT_TRUE(heard.waitFor("stays", 2));
  EXPECT_EQ(heard.count("gone"), 0);
  EXPECT_EQ(selfCalls, 1);
}

TEST(NotifyCenter, InvalidNamesAreRefused) {
  TempDir dir("sarn-notify");
  auto center = makeCenter(dir.path());
  ASSERT_TRUE(center);
  // Names become file names in the notify directory, so these are refused: special entries, paths,
  // characters outside the accepted set, and 256 characters, one more than a Linux file name may
  // have.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", "with space", "ü", std::string(256, 'a')}) {
    EXPECT_FALSE(center->post(bad)) << bad;
    EXPECT_FALSE(center->observe(bad, [] {})) << bad;
  }
  EXPECT_TRUE(center->post(std::string(255, 'a')));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "notify")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{std::string(255, 'a')});
  // "../x", taken from the notify directory, would have ended up here.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(NotifyCenter, OverflowDeliversEveryObservedName) {
  TempDir dir("sarn-notify");
  auto observer = makeCenter(dir.path());
  auto poster = makeCenter(dir.path());
  ASSERT_TRUE(observer && poster);
  Heard heard;
  auto never = observer->observe("never-posted", heard.counter("never-posted"));
  // Alternating names are not merged, so more posts than the kernel queues overflow it
  // while nobody reads.
  long limit = 16384;
  // Reads this machine's own queue limit, as it can be configured; 16384 stands when the file
  // cannot be read.
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  // The loop makes limit + 17 posts, 16401 for a limit of 16384. No post uses the observed name,
  // so only the handling of an overflow can deliver it.
  for (long i = 0; i <= limit + 16; ++i) ASSERT_TRUE(poster->post(i % 2 ? "a" : "b"));
  ASSERT_TRUE(dispatchUntil(*observer, [&] { return heard.count("never-posted") >= 1; }))
      << "an overflow must deliver every observed name";
}

TEST(NotifyCenter, RemovedDirectoryIsMadeAgainAndPostsStillArrive) {
  TempDir dir("sarn-notify");
  auto observer = makeCenter(dir.path());
  auto poster = makeCenter(dir.path());
  ASSERT_TRUE(observer && poster);
  Heard heard;
  auto rules = observer->observe("rules", heard.counter("rules"));
  auto other = observer->observe("other", heard.counter("other"));
  observer->startThread();
  std::filesystem::remove_all(dir / "notify");
  // The observer hears the loss (every name, as posts may have been missed) and remakes the directory.
  ASSERT_TRUE(heard.waitFor("rules", 1));
  ASSERT_TRUE(heard.waitFor("other", 1));
  // The poster's post goes into the new directory, and the observer hears that name alone: a
  // delivery to every name cannot pass for it.
  ASSERT_TRUE(poster->post("rules"));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The loss reaches both names, while the post reaches "rules" alone. If both stand at 1, the
  // post makes it 2 to 1; if another delivery to every name brings them to 2 and 2, the post still
  // makes it 3 to 2. Comparing the two counts therefore works however often the loss is announced.
  while (heard.count("rules") <= heard.count("other") && std::chrono::steady_clock::now() < until)
    heard.waitFor("rules", heard.count("rules") + 1);
  EXPECT_GT(heard.count("rules"), heard.count("other"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "notify").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
}

TEST(NotifyCenter, DeliversFromAnAsioLoop) {
  TempDir dir("sarn-notify");
  auto center = makeCenter(dir.path());
  ASSERT_TRUE(center);
  asio::io_context io;
  // asio closes the descriptor it is given, so it gets a duplicate and the center keeps its own.
  asio::posix::stream_descriptor readable(io, ::dup(center->descriptor()));
  bool heard = false;
  auto observation = center->observe("flows", [&] {
    heard = true;
    io.stop();
  });
  // async_wait reports once, so each delivery has to arm the next wait; without that, later posts
  // would go unheard. It is a std::function so that the inner handler can call it by reference. An
  // error ends the chain.
  std::function<void()> arm = [&] {
    readable.async_wait(asio::posix::stream_descriptor::wait_read, [&](std::error_code ec) {
      if (ec) return;
      center->dispatch();
      arm();
    });
  };
  arm();
  ASSERT_TRUE(center->post("flows"));
  io.run_for(kWait);
  EXPECT_TRUE(heard);
}

TEST(RecordingNotifyCenter, RecordsPostsAndDeliversThemToItsObservers) {
  testing::RecordingNotifyCenter center;
  Heard heard;
  auto a = center.observe("com.sarnvpn.firewall.asks", heard.counter("asks"));
  EXPECT_TRUE(center.post("com.sarnvpn.firewall.rules"));
  EXPECT_TRUE(center.post("com.sarnvpn.firewall.asks"));
  EXPECT_FALSE(center.post("a/b"));
  center.deliverFromElsewhere("com.sarnvpn.firewall.asks");
  EXPECT_EQ(center.posts(), (std::vector<std::string>{"com.sarnvpn.firewall.rules", "com.sarnvpn.firewall.asks"}));
  // One delivery from its own post and one from elsewhere. Only the center's own accepted posts
  // are recorded: neither the refused "a/b" nor the outside delivery is in the list. The count is
  // read without waiting, so delivery must happen within the call.
  EXPECT_EQ(heard.count("asks"), 2);
}

// ------------------------------------------------------------------------------------------------
// Across processes and users, through the sarn-notify tool.

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// The arguments are put together before the fork, because the test may already have a center's
// thread running, and allocating memory in the child could then deadlock on a lock that thread
// held.
Child spawnNotify(uid_t uid, const std::vector<gid_t>& groups, std::vector<std::string> args) {
  int fds[2];
  // Both ends close on exec, so the tool does not inherit them. The copy that dup2 puts on
  // descriptor 1 does not carry the flag and stays open as its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::string tool = SARN_NOTIFY_TOOL;
  std::vector<char*> argv{tool.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Groups are set before the user, while the process still has the right to do so; the user's
    // number also serves as its group. Exit code 125 means this step failed, 127 that the tool
    // could not be started.
    if (uid != 0 && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// The next line the child prints, or "" when none comes within the bound.
std::string readLine(int fd) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reads a byte at a time so that nothing of the following line is taken and lost. At end of
    // file an unfinished line is given up, and the caller gets "".
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1, which no expected exit code equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NotifyAcrossUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02770), 0);
  }
  TempDir dir{"sarn-notify-users"};
};

TEST_F(NotifyAcrossUsers, RootPostReachesAnObserverOfTheAppsGroup) {
  auto root = makeCenter(dir.path());  // root made the notify directory: the member must still use it
  ASSERT_TRUE(root);
  Child watcher = spawnNotify(testing::kNobody, {kSharedGroup},
                              {dir.path().string(), "watch", "com.sarnvpn.firewall.asks", "--count", "1",
                               "--timeout-ms", "10000"});
  // The post has to wait for this line: one made before the child is watching would never be
  // reported to it.
  ASSERT_EQ(readLine(watcher.out), "ready");
  ASSERT_TRUE(root->post("com.sarnvpn.firewall.asks"));
  EXPECT_EQ(readLine(watcher.out), "com.sarnvpn.firewall.asks");
  EXPECT_EQ(waitExit(watcher.pid), 0);
  ::close(watcher.out);
}

TEST_F(NotifyAcrossUsers, MemberPostReachesRootAndOutsidersAreRefused) {
  auto root = makeCenter(dir.path());
  ASSERT_TRUE(root);
  Heard heard;
  auto observation = root->observe("com.sarnvpn.firewall.rules", heard.counter("rules"));
  root->startThread();
  Child poster = spawnNotify(testing::kNobody, {kSharedGroup}, {dir.path().string(), "post", "com.sarnvpn.firewall.rules"});
  EXPECT_EQ(waitExit(poster.pid), 0);
  ::close(poster.out);
  EXPECT_TRUE(heard.waitFor("rules", 1));

  // The same user without the shared group, so the difference from the post above comes from the
  // group alone.
  Child outsider = spawnNotify(testing::kNobody, {}, {dir.path().string(), "post", "com.sarnvpn.firewall.rules"});
  EXPECT_EQ(waitExit(outsider.pid), 2);  // cannot even open the shared directory
  ::close(outsider.out);
}

}  // namespace
}  // namespace sarn::platform
