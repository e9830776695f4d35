// The notification spool on real files: the entries' form, the daemon-side centre, and the relay's
// side of the lock, the entries and the status, also across users as installed.
#include <platform/linux/notification_spool.hpp>
#include <platform/linux/spool_notification_center.hpp>
#include <platform/testing/other_user.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace sarn::platform::linux_impl {
namespace {

using testing::TempDir;
using Status = UserNotificationCenter::AuthorizationStatus;
namespace fs = std::filesystem;

// Used as a bare number, so the group needs no entry in the system's group database.
constexpr gid_t kSharedGroup = 4243;

// The texts hold markup characters and non-ASCII letters, so that a round trip also tests escaping
// and UTF-8. The time ends in .5, which a double holds exactly, so entries can be compared with ==
// after going through JSON.
SpoolEntry sampleEntry() {
  SpoolEntry e;
  e.id = "guardian-flagged-a.example";
  e.content.title = "Shield flagged a.example";
  e.content.body = "Known <phishing> & more \u00B7 caf\u00E9";
  e.content.categoryIdentifier = "shield.flagged";
  e.content.threadIdentifier = "guardian-flagged";
  e.content.userInfo = {{"shieldHost", "a.example"}, {"shieldKind", "flagged"}};
  e.at = 1714651200.5;
  return e;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller's next step. An existing file is replaced.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

// A directory is listed in no particular order, so the names are sorted. As entry names sort by
// age, front() is the oldest entry and back() the newest.
std::vector<std::string> entriesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (NotificationSpool::isEntryName(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpoolEntry, EncodesAndReadsBack) {
  const SpoolEntry e = sampleEntry();
  const auto text = encodeSpoolEntry(e);
  ASSERT_TRUE(text) << text.error;
  // The members are also checked by name in the raw JSON: the round trip alone would still pass if
  // the encoder and the parser changed a member's name together.
  const auto doc = nlohmann::json::parse(*text.value);
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["id"], e.id);
  EXPECT_EQ(doc["category"], "shield.flagged");
  EXPECT_EQ(doc["thread"], "guardian-flagged");
  EXPECT_EQ(doc["userInfo"]["shieldKind"], "flagged");
  const auto back = parseSpoolEntry(*text.value);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, e);
}

TEST(SpoolEntry, RefusesWhatIsNotAWholeEntryOfThisVersion) {
  const auto good = nlohmann::json::parse(*encodeSpoolEntry(sampleEntry()).value);
  // Each variant starts from a fresh copy of a valid entry and changes one member, so a refusal
  // can only be due to that change.
  auto with = [&](const char* member, nlohmann::json value) {
    auto j = good;
    j[member] = std::move(value);
    return j.dump();
  };
  auto without = [&](const char* member) {
    auto j = good;
    j.erase(member);
    return j.dump();
  };
  // Two cases are written out by hand because dump() throws on text that is not UTF-8 and would
  // not write a lone surrogate. The NUL case passes its length of 3, as a plain C string would end
  // at the NUL. In the last case the body alone has the maximum size, so the other members push
  // the entry over it.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"v\":1,"},
      {"an array", "[1]"},
      {"no version", without("v")},
      {"another version", with("v", 2)},
      {"a version as text", with("v", "1")},
      {"a version that is not an integer", with("v", 1.5)},
      {"no id", without("id")},
      {"an empty id", with("id", "")},
      {"a title that is a number", with("title", 7)},
      {"no body", without("body")},
      {"userInfo not an object", with("userInfo", nlohmann::json::array())},
      {"a userInfo value that is not a text", with("userInfo", {{"k", 1}})},
      {"no time", without("at")},
      {"a time as text", with("at", "now")},
      {"a NUL in the body", with("body", std::string("a\0b", 3))},
      {"a lone surrogate", R"({"v":1,"id":"x","title":"\ud800","body":"","category":"","thread":"","userInfo":{},"at":1})"},
      {"bytes that are not UTF-8", "{\"v\":1,\"id\":\"x\",\"title\":\"\xff\xfe\",\"body\":\"\",\"category\":\"\","
                                   "\"thread\":\"\",\"userInfo\":{},\"at\":1}"},
      {"over 16 KiB", with("body", std::string(NotificationSpool::maxEntryBytes, 'x'))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto r = parseSpoolEntry(bytes);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
  }
  // Members this version does not know are passed over.
  EXPECT_TRUE(parseSpoolEntry(with("extra", {1, 2})));
}

TEST(SpoolEntry, EncodingRefusesTextsNoReaderWouldTake) {
  struct Case {
    const char* name;
    std::function<void(SpoolEntry&)> change;
  };
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and "(" cannot continue it. The NUL texts are
  // built with explicit lengths, since otherwise they would end before the NUL.
  const Case cases[] = {
      {"not UTF-8", [](SpoolEntry& e) { e.content.body = "\xc3("; }},
      {"a NUL", [](SpoolEntry& e) { e.content.title = std::string("a\0b", 3); }},
      {"a NUL in user info", [](SpoolEntry& e) { e.content.userInfo["k"] = std::string("\0", 1); }},
      {"too large", [](SpoolEntry& e) { e.content.body.assign(NotificationSpool::maxEntryBytes, 'x'); }},
      {"no id", [](SpoolEntry& e) { e.id.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case, so that an earlier change cannot be the reason for a later
    // refusal.
    SpoolEntry e = sampleEntry();
    c.change(e);
    EXPECT_FALSE(encodeSpoolEntry(e));
  }
}

TEST(SpoolEntry, NamesSortByAgeAndAreRecognised) {
  std::vector<std::string> made;
  // Fifty names made in a tight loop may fall within one tick of a clock, so they test that the
  // order and the uniqueness do not depend on time passing between calls. With the list sorted,
  // looking at neighbours is enough to find any duplicate.
  for (int i = 0; i < 50; ++i) made.push_back(NotificationSpool::newEntryName());
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
  for (const auto& n : made) EXPECT_TRUE(NotificationSpool::isEntryName(n)) << n;
  // Each of these misses the form in one way: a relay file, a leading dot, one digit too few in
  // the first part, a G among the hex digits, a wrong extension, an underscore for the dash.
  for (const char* n : {"relay.json", "relay.lock", ".00000000000000000001-0000000000000000.json",
                        "0000000000000000001-0000000000000000.json", "00000000000000000001-000000000000000G.json",
                        "00000000000000000001-0000000000000000.jsn", "00000000000000000001_0000000000000000.json"})
    EXPECT_FALSE(NotificationSpool::isEntryName(n)) << n;
}

// The installed layout: a root-owned shared directory in the app users' group.
class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = tmp / "group.test";
    fs::create_directory(shared);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the shared root others may pass through
      ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
      // The set-group-ID bit makes whatever is created inside take the shared group rather than
      // that of its creator, which is how files written by root come to belong to the members.
      // Without root the directory keeps the test user's ownership, and the group checks are
      // skipped.
      ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    }
  }

  // Each call makes a new center, so nothing is remembered between two calls and what a test sees
  // comes from the files and the lock. `usable` is read when the center asks for the directory, so
  // a test can switch it at any time.
  SpoolNotificationCenter center(double at = 1714651200) {
    SpoolNotificationCenter::Options o;
    o.sharedDirectory = [this]() -> std::optional<fs::path> {
      if (!usable) return std::nullopt;
      return shared;
    };
    o.now = [at] { return at; };
    return SpoolNotificationCenter(o);
  }
  Status status() {
    std::optional<Status> got;
    center().settings([&](Status s) { got = s; });
    EXPECT_TRUE(got) << "settings must complete before it returns";
    // `provisional` is a status no test here expects, so a missing completion also fails the
    // caller's comparison. The completion writes to a local variable, which is why it must have
    // run before settings() returns.
    return got.value_or(Status::provisional);
  }
  std::string add(const SpoolEntry& e) {
    std::optional<std::string> got;
    // The center's clock is set to the entry's own time, so that what is read back from the file
    // can equal `e` as a whole. An empty result means success.
    center(e.at).add(e.id, e.content, [&](const std::string& error) { got = error; });
    EXPECT_TRUE(got) << "add must complete before it returns";
    return got.value_or("no completion");
  }
  fs::path spool() const { return shared / "notifications"; }

  TempDir tmp{"sarn-spool"};
  fs::path shared;
  bool usable = true;
};

TEST_F(Spool, TheRelaysPresenceIsThePermission) {
  EXPECT_EQ(status(), Status::notDetermined);  // no relay ever ran
  ASSERT_TRUE(fs::is_directory(spool()));      // made by the daemon side, for a relay to find
  // Masked to the nine permission bits, because the directory may also carry a set-group-ID bit
  // inherited from its parent.
  EXPECT_EQ(fs::status(spool()).permissions() & fs::perms::all, fs::perms(0770));

  auto taken = SpoolConsumer::take(shared);
  ASSERT_EQ(taken.outcome, SpoolConsumer::Outcome::taken) << taken.why;
  EXPECT_EQ(status(), Status::notDetermined);  // between the lock and the first report

  struct Case {
    const char* name;
    std::function<void()> report;
    Status expected;
  };
  // The cases run in order against one consumer that holds the lock throughout, so only the report
  // changes. Only a well-formed report of this version decides between authorized and denied;
  // "server" given as a text, or version 2, counts as no report.
  const Case cases[] = {
      {"a server", [&] { ASSERT_EQ(taken.consumer->publish({.server = true, .pid = 1}), ""); }, Status::authorized},
      {"no server", [&] { ASSERT_EQ(taken.consumer->publish({.server = false, .pid = 1}), ""); }, Status::denied},
      {"an unreadable report", [&] { put(spool() / "relay.json", "{\"v\":1,\"server\":\"yes\"}"); }, Status::notDetermined},
      {"another version", [&] { put(spool() / "relay.json", "{\"v\":2,\"server\":true}"); }, Status::notDetermined},
      {"a report withdrawn", [&] { taken.consumer->withdraw(); }, Status::notDetermined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.report();
    EXPECT_EQ(status(), c.expected);
  }

  ASSERT_EQ(taken.consumer->publish({.server = true}), "");
  EXPECT_EQ(status(), Status::authorized);
  taken.consumer.reset();  // the relay stops: its lock goes, whatever its report says
  EXPECT_EQ(status(), Status::notDetermined);
  // With no shared directory to look in, the answer is again "not determined" rather than an
  // error.
  usable = false;
  EXPECT_EQ(status(), Status::notDetermined);
}

TEST_F(Spool, AddWritesOneSharedEntryAndKeepsTheNewestHundred) {
  const SpoolEntry first = sampleEntry();
  ASSERT_EQ(add(first), "");
  auto names = entriesIn(spool());
  ASSERT_EQ(names.size(), 1u);
  const auto read = parseSpoolEntry(slurp(spool() / names[0]));
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(*read.value, first);
  struct stat st {};
  ASSERT_EQ(::stat((spool() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_gid, kSharedGroup);
  }

  // With the first entry this makes 101, one more than the limit, so exactly one has to go. All
  // carry the same `at`, so the order checked below rests on the file names alone.
  for (int i = 1; i <= 100; ++i) {
    SpoolEntry e = sampleEntry();
    e.id = "n" + std::to_string(i);
    ASSERT_EQ(add(e), "");
  }
  names = entriesIn(spool());
  ASSERT_EQ(names.size(), NotificationSpool::maxEntries);
  EXPECT_EQ(parseSpoolEntry(slurp(spool() / names.front())).value->id, "n1");  // the first one went
  EXPECT_EQ(parseSpoolEntry(slurp(spool() / names.back())).value->id, "n100");
}

TEST_F(Spool, AFailedAddLosesOnlyThatAlert) {
  sarn::testing::LogCapture log(log::Level::warn, "platform::spool_notification_center");
  SpoolEntry big = sampleEntry();
  big.content.body.assign(NotificationSpool::maxEntryBytes, 'x');
  EXPECT_NE(add(big), "");

  // A file can be put here only because the oversized entry was refused without making the spool
  // directory; a directory at this path could not be opened for writing.
  put(spool(), "where the spool should be, a file");
  EXPECT_NE(add(sampleEntry()), "");
  usable = false;
  EXPECT_NE(add(sampleEntry()), "");
  // One warning for each of the three failures: the oversized entry, the file in the spool's place
  // and the missing shared directory.
  EXPECT_EQ(log.size(), 3u) << log.dump();

  // The same conditions put right again: the next add makes the directory by itself, so a failure
  // leaves no lasting state behind.
  usable = true;
  fs::remove(spool());
  EXPECT_EQ(add(sampleEntry()), "");
  EXPECT_EQ(entriesIn(spool()).size(), 1u);
}

TEST_F(Spool, OneRelayAtATimeAndOnlyWhereADaemonMadeTheSpool) {
  auto early = SpoolConsumer::take(shared);
  EXPECT_EQ(early.outcome, SpoolConsumer::Outcome::unavailable);
  EXPECT_FALSE(fs::exists(spool())) << "the relay side must not make the daemons' directory";

  (void)status();  // a daemon looks: the spool exists from now on
  auto first = SpoolConsumer::take(shared);
  ASSERT_EQ(first.outcome, SpoolConsumer::Outcome::taken) << first.why;
  // Both takes happen in one process, so the lock has to conflict there too. A classic POSIX
  // record lock belongs to the whole process and would by itself let the second one through.
  auto second = SpoolConsumer::take(shared);
  EXPECT_EQ(second.outcome, SpoolConsumer::Outcome::busy);
  first.consumer.reset();
  EXPECT_EQ(SpoolConsumer::take(shared).outcome, SpoolConsumer::Outcome::taken);
}

TEST_F(Spool, DrainHandsOnWholeValidEntriesOnceAndRemovesTheRest) {
  (void)status();
  auto taken = SpoolConsumer::take(shared);
  ASSERT_EQ(taken.outcome, SpoolConsumer::Outcome::taken) << taken.why;
  ASSERT_EQ(taken.consumer->publish({.server = true}), "");

  SpoolEntry one = sampleEntry(), two = sampleEntry();
  one.id = "one";
  two.id = "two";
  ASSERT_EQ(add(one), "");
  ASSERT_EQ(add(two), "");
  const std::string good = *encodeSpoolEntry(sampleEntry()).value;
  TempDir outside("sarn-spool-outside");
  // The link target is a valid entry, so the two links below can only be refused for being links,
  // not for what they hold.
  put(outside / "target", good);
  auto name = [] { return NotificationSpool::newEntryName(); };
  const std::string malformed = name(), big = name(), symlink = name(), hardlink = name(), other = name(),
                    latin1 = name(), fifo = name();
  put(spool() / malformed, "{\"v\":1");
  // One byte over the limit, so this is the smallest file that has to be refused for its size.
  put(spool() / big, std::string(NotificationSpool::maxEntryBytes + 1, ' '));
  fs::create_symlink(outside / "target", spool() / symlink);
  fs::create_hard_link(outside / "target", spool() / hardlink);
  put(spool() / other, R"({"v":2,"id":"x","title":"","body":"","category":"","thread":"","userInfo":{},"at":1})");
  put(spool() / latin1, "{\"v\":1,\"id\":\"x\",\"title\":\"caf\xe9\",\"body\":\"\",\"category\":\"\",\"thread\":\"\","
                        "\"userInfo\":{},\"at\":1}");
  // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
  // drain that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((spool() / fifo).c_str(), 0660), 0);
  put(spool() / "stray.txt", good);
  // The leading dot and the .tmp suffix mark an entry still being written. Unlike the stray file,
  // it must be left alone, or the add writing it would lose its alert.
  const std::string writing = ".00000000000000000001-0000000000000000.json.tmp-1";
  put(spool() / writing, "{");

  sarn::testing::LogCapture log(log::Level::warn, "platform::notification_spool");
  const auto entries = taken.consumer->drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "one");  // oldest first
  EXPECT_EQ(entries[1].id, "two");
  EXPECT_EQ(log.size(), 8u) << log.dump();
  for (const auto& dropped : {malformed, big, symlink, hardlink, other, latin1, fifo, std::string("stray.txt")}) {
    EXPECT_TRUE(log.any_starting("platform::notification_spool | dropped spool entry " + dropped)) << dropped;
    // symlink_status looks at the link itself; a plain exists() would follow it and judge the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(spool() / dropped))) << dropped;
  }
  EXPECT_EQ(slurp(outside / "target"), good);  // links are removed, never followed
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(spool())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // The dot sorts before the letters, so the unfinished file comes first. The relay's own report
  // and lock also have to survive its drain.
  EXPECT_EQ(left, (std::vector<std::string>{writing, "relay.json", "relay.lock"}));
  EXPECT_TRUE(taken.consumer->drain().empty());  // each entry once
}

TEST_F(Spool, AGroupMemberRelaysWhatRootSpooled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the app's user";
  EXPECT_EQ(status(), Status::notDetermined);
  ASSERT_EQ(add(sampleEntry()), "");
  const fs::path dir = shared;
  // `up` tells the parent that the relay has done its work, and `down` lets the relay go. In
  // between the child blocks in read() and keeps its lock, so that root can look at a live relay.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  // The relay as a member of the shared group: it takes the lock, reports, reads and removes
  // root's entry, and holds on until root has looked.
  const pid_t relay = ::fork();
  ASSERT_GE(relay, 0);
  if (relay == 0) {
    const gid_t groups[] = {kSharedGroup};
    // The user is changed last, because after setuid the process no longer has the right to change
    // its groups. The child reports by exit code (125, or 2 to 5 for the step that failed), since
    // a failed assertion in it would not reach the parent. _exit skips the exit handlers inherited
    // from the test.
    if (::setgroups(1, groups) != 0 || ::setgid(platform::testing::kNobody) != 0 ||
        ::setuid(platform::testing::kNobody) != 0)
      ::_exit(125);
    auto taken = SpoolConsumer::take(dir);
    if (taken.outcome != SpoolConsumer::Outcome::taken) ::_exit(2);
    if (!taken.consumer->publish({.server = true}).empty()) ::_exit(3);
    const auto entries = taken.consumer->drain();
    if (entries.size() != 1 || entries[0] != sampleEntry()) ::_exit(4);
    char c = 'r';
    if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(5);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char c = 0;
  // The parent has closed its own copy of the writing end, so a child that stops early gives end
  // of file here instead of leaving the read waiting for good.
  if (::read(up[0], &c, 1) != 1) {
    int early = 0;
    ::waitpid(relay, &early, 0);
    FAIL() << "the relay stopped early with status " << (WIFEXITED(early) ? WEXITSTATUS(early) : -1);
  }
  EXPECT_EQ(status(), Status::authorized);  // root sees the member's lock and reads its report
  EXPECT_TRUE(entriesIn(spool()).empty());
  struct stat st {};
  ASSERT_EQ(::stat((spool() / "relay.json").c_str(), &st), 0);
  // The report belongs to the relay's user and not to root, yet root could read it just above; its
  // 0660 mode also opens it to the shared group.
  EXPECT_EQ(st.st_uid, platform::testing::kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Any byte will do. It ends the child's read, and the child then exits and takes its lock with
  // it.
  ASSERT_EQ(::write(down[1], &c, 1), 1);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(relay, &wstatus, 0), relay);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "relay status " << wstatus;
  ::close(up[0]);
  ::close(down[1]);
  EXPECT_EQ(status(), Status::notDetermined);  // its lock went with it

  // An outsider can neither relay nor read.
  const int outsider = platform::testing::runAsUser(platform::testing::kNobody, platform::testing::kNobody, {}, [&] {
    return SpoolConsumer::take(dir).outcome == SpoolConsumer::Outcome::unavailable ? 0 : 1;
  });
  EXPECT_EQ(outsider, 0);
}

}  // namespace
}  // namespace sarn::platform::linux_impl
