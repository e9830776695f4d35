/*
 * Exercises SharedDefaults, a key-value store kept in a property list file that several processes
 * share, against real files in a temporary directory. A second store created on the same directory
 * stands in for another process: it starts without the first one's memory, so what it reads must
 * have come from disk. Helpers replace, corrupt or lock the files behind the store's back, and the
 * tests then look at the next read or write. Durable values go to the settings file by rename,
 * figures to a side file written in place, and reads combine the two. The last tests trade files
 * with Python's plistlib.
 */
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/peers.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace sarn::kit {
namespace {

using platform::testing::TempDir;

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// read sees all the bytes. An existing file is cut and rewritten under the same inode, unlike with
// replaceFile.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison against expected bytes
// fails instead of throwing.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file the way another process does: a new inode through a rename.
void replaceFile(const std::filesystem::path& p, std::string_view bytes) {
  // The temporary file sits beside the target, which keeps the rename within one file system;
  // there it swaps the file in one step, and a reader sees either the old or the new contents.
  const auto tmp = p.string() + ".other";
  writeFile(tmp, bytes);
  std::filesystem::rename(tmp, p);
}

// The conversion result is dereferenced unchecked, so pass only dictionaries that have a binary
// form.
std::string binaryOf(const plist::Dictionary& d) {
  auto b = plist::toBinary(plist::Value(d));
  return std::string(b->begin(), b->end());
}

// Members are built in order and destroyed in reverse: the directory exists before the store opens
// it and outlives the store. A refused name would leave the pointer null, which the first test
// asserts against.
class SharedDefaultsTest : public ::testing::Test {
 protected:
  TempDir dir{"sarn-defaults"};
  std::unique_ptr<SharedDefaults> store = SharedDefaults::create(dir.path(), "group.test");
};

TEST_F(SharedDefaultsTest, FileIsNamedAfterTheStoreAndWrittenAsBinaryPropertyList) {
  ASSERT_TRUE(store);
  EXPECT_EQ(store->file(), dir / "group.test.plist");
  EXPECT_EQ(store->suiteName(), "shared.group.test");
  EXPECT_FALSE(std::filesystem::exists(store->file()));  // creation writes nothing
  // The first write is what brings the file into being, so the format, mode and directory listing
  // can only be examined after it.
  store->setInteger(5, "n");
  EXPECT_EQ(readFile(store->file()).substr(0, 8), "bplist00");
  struct stat st {};
  ASSERT_EQ(::stat(store->file().c_str(), &st), 0);
  // The mode must match exactly: owner and group may read and write, since the sharing processes
  // meet through the group, and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Only the settings file and the lock file remain: the temporary file was renamed away.
  std::vector<std::string> names;
  // Directory iteration has no defined order, hence the sort before comparing. The lock file comes
  // first because a dot sorts before letters.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".group.test.plist.lock", "group.test.plist"}));
}

TEST(SharedDefaultsCreate, RefusesNamesThatAreNotPlainFileNames) {
  TempDir dir;
  // Empty text, the two directory names and a name with a slash would each lead away from a plain
  // file inside the directory. Refusal is a null pointer, not an exception.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(SharedDefaults::create(dir.path(), bad)) << bad;
  EXPECT_TRUE(SharedDefaults::create(dir.path(), "ok"));
}

// Conversions of stored values, one row per stored value and reading.
struct IntegerCase {
  plist::Value stored;
  std::int64_t expected;
};

TEST_F(SharedDefaultsTest, IntegerReadingOfEachStoredKind) {
  // Text counts only if the whole of it is an optional sign and decimal digits: a space anywhere,
  // a lone sign or a hex prefix gives 0. Out-of-range text also gives 0 and is not clamped, so
  // 9223372036854775807 is read but one more is not. Reals drop their fraction towards zero,
  // making -3.9 into -3, and data or arrays give 0.
  const IntegerCase cases[] = {
      {"+42", 42}, {"-7", -7}, {" 42", 0}, {"4 2", 0}, {"42 ", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"0x10", 0},
      {"99999999999999999999", 0}, {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, {"9223372036854775808", 0},
      {3.9, 3}, {-3.9, -3}, {true, 1}, {false, 0}, {std::int64_t{-12}, -12}, {plist::Bytes{1}, 0},
      {plist::Array{}, 0},
  };
  for (const auto& c : cases) {
    store->setObject(Object(c.stored), "k");
    // On failure the row is identified by the text form of its value, or by a question mark for
    // kinds such as data that have none.
    EXPECT_EQ(store->integerForKey("k"), c.expected) << conversions::string(c.stored).value_or("?");
  }
  EXPECT_EQ(store->integerForKey("missing"), 0);
}

TEST_F(SharedDefaultsTest, BoolReadingOfEachStoredKind) {
  // Case does not matter for the accepted words, but "on" is not among them and a leading space
  // spoils a match. A number is true when it is not zero, and 0.5 shows that it is not cut to an
  // integer first.
  const std::pair<plist::Value, bool> cases[] = {
      {"YES", true}, {"True", true}, {"1", true}, {"yes", true}, {"on", false}, {"0", false}, {"", false},
      {" yes", false}, {std::int64_t{2}, true}, {std::int64_t{0}, false}, {0.5, true}, {true, true},
      {false, false}, {plist::Bytes{1}, false},
  };
  for (const auto& [stored, expected] : cases) {
    store->setObject(Object(stored), "k");
    EXPECT_EQ(store->boolForKey("k"), expected) << conversions::string(stored).value_or("?");
  }
  EXPECT_FALSE(store->boolForKey("missing"));
}

TEST_F(SharedDefaultsTest, DoubleAndFloatReadingOfEachStoredKind) {
  // Exponents, signs and fractions are accepted in text, while a space on either side makes the
  // whole reading 0 where a plain strtod would skip the leading one.
  const std::pair<plist::Value, double> cases[] = {
      {"1e3", 1000}, {" 1", 0}, {"1 ", 0}, {"2.5", 2.5}, {"-0.25", -0.25}, {"+4", 4}, {"abc", 0}, {"", 0},
      {std::int64_t{7}, 7}, {true, 1}, {1.5, 1.5}, {plist::Bytes{}, 0},
  };
  for (const auto& [stored, expected] : cases) {
    store->setObject(Object(stored), "k");
    EXPECT_EQ(store->doubleForKey("k"), expected) << conversions::string(stored).value_or("?");
  }
  // 0.1 has no exact binary form, so the stored double must be rounded to the nearest float on
  // reading to equal 0.1f. The 0.25 below is exact in both widths and survives the widening
  // unchanged.
  store->setDouble(0.1, "d");
  EXPECT_EQ(store->floatForKey("d"), 0.1f);
  store->setFloat(0.25f, "f");
  EXPECT_EQ(store->doubleForKey("f"), 0.25);
}

TEST_F(SharedDefaultsTest, StringReadingOfEachStoredKind) {
  // Booleans read as "1" and "0", not as words, and a whole real loses its fraction, so 100.0
  // becomes "100". Data, arrays and dates have no text reading and give no value at all, which
  // differs from an empty string.
  const std::pair<plist::Value, std::optional<std::string>> cases[] = {
      {"text", "text"}, {std::int64_t{5}, "5"}, {true, "1"}, {false, "0"}, {3.9, "3.9"}, {100.0, "100"},
      {plist::Bytes{1, 2}, std::nullopt}, {plist::Array{}, std::nullopt}, {Date{1}, std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    store->setObject(Object(stored), "k");
    EXPECT_EQ(store->stringForKey("k"), expected);
  }
  EXPECT_EQ(store->stringForKey("missing"), std::nullopt);
}

TEST_F(SharedDefaultsTest, ContainerAndDataReadingsTakeOnlyTheirOwnKind) {
  store->setObject(Object(Object::Array{Object("a"), Object(1)}), "mixed");
  store->setObject(Object(Object::Array{Object("a"), Object("b")}), "texts");
  store->setObject(Object(plist::Bytes{9, 8}), "bytes");
  store->setObject(Object(Object::Dictionary{{"x", Object(1)}}), "dict");
  // One element that is not text makes the whole array unreadable as strings; it is neither
  // skipped nor converted, although an integer read alone would convert.
  EXPECT_EQ(store->stringArrayForKey("mixed"), std::nullopt);
  EXPECT_EQ(store->stringArrayForKey("texts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store->arrayForKey("mixed")->size(), 2u);
  EXPECT_EQ(store->arrayForKey("bytes"), std::nullopt);
  EXPECT_EQ(store->dataForKey("bytes"), (plist::Bytes{9, 8}));
  EXPECT_EQ(store->dataForKey("texts"), std::nullopt);
  EXPECT_EQ(store->dictionaryForKey("dict")->at("x"), plist::Value(1));
  EXPECT_EQ(store->dictionaryForKey("texts"), std::nullopt);
  EXPECT_EQ(store->objectForKey("bytes"), plist::Value(plist::Bytes{9, 8}));
}

TEST_F(SharedDefaultsTest, WritingNothingOrAnUnstorableValueRemovesTheKey) {
  // The keys are stored first so that their later absence proves a removal and not merely a write
  // that was ignored.
  store->setInteger(1, "a");
  store->setInteger(2, "b");
  store->setInteger(3, "c");
  store->setObject(std::nullopt, "a");
  store->setObject(Object(Opaque{}), "b");
  store->removeObjectForKey("c");
  store->removeObjectForKey("never-there");  // still rewrites the file, harmlessly
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
  // A second store reads the file afresh, which shows that the removals reached the disk and not
  // only the first store's memory.
  auto fresh = SharedDefaults::create(dir.path(), "group.test");
  EXPECT_TRUE(fresh->dictionaryRepresentation().empty());
}

TEST_F(SharedDefaultsTest, ContainersDropTheElementsThatHaveNoStorageForm) {
  // Only the element without a storage form goes; its neighbours stay in order, so indexes after
  // it shift down by one. At the top level the same kind of value removes the key instead.
  store->setObject(Object(Object::Array{Object("a"), Object(Opaque{}), Object(2)}), "arr");
  EXPECT_EQ(store->arrayForKey("arr"), (plist::Array{plist::Value("a"), plist::Value(2)}));
  store->setObject(Object(Object::Dictionary{{"keep", Object(true)}, {"drop", Object(Opaque{})}}), "dict");
  EXPECT_EQ(store->dictionaryForKey("dict"), (plist::Dictionary{{"keep", plist::Value(true)}}));
  // A URL inside a container is kept as its text, too.
  store->setObject(Object(Object::Array{Object(*Url::parse("https://example.com/a"))}), "urls");
  EXPECT_EQ(store->stringArrayForKey("urls"), (std::vector<std::string>{"https://example.com/a"}));
}

TEST_F(SharedDefaultsTest, URLsAreStoredAsTextAndReadOnlyWhenTheyParse) {
  store->setURL(Url::parse("https://example.com/path?q=1#frag"), "site");
  EXPECT_EQ(store->objectForKey("site"), plist::Value("https://example.com/path?q=1#frag"));
  EXPECT_EQ(store->URLForKey("site")->absoluteString(), "https://example.com/path?q=1#frag");
  store->setURL(std::nullopt, "site");
  EXPECT_EQ(store->objectForKey("site"), std::nullopt);

  // Text is parsed at reading time, so anything may be stored and still give no URL: a space, a
  // percent sign without two hex digits, a scheme starting with a digit or a second fragment mark
  // all fail. The integer 5 passes because it reads as the text "5", a valid relative reference,
  // whereas data has no text to parse.
  const std::pair<plist::Value, bool> cases[] = {
      {"not a url", false}, {"", false}, {"http://a b", false}, {"%zz", false}, {"1http://x", false},
      {"a#b#c", false}, {"relative/path", true}, {"mailto:x@example.com", true}, {"%41", true},
      {std::int64_t{5}, true}, {plist::Bytes{}, false},
  };
  for (const auto& [stored, valid] : cases) {
    store->setObject(Object(stored), "u");
    EXPECT_EQ(store->URLForKey("u").has_value(), valid) << conversions::string(stored).value_or("?");
  }
}

// How many times a file of that name was renamed into the directory since the watch began.
class ReplacementCounter {
 public:
  // The watch is on the directory because a watch on the file would follow its old inode and miss
  // the replacement. Create the counter after any setup writes, since earlier renames are not
  // seen.
  explicit ReplacementCounter(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
  }
  ~ReplacementCounter() { ::close(fd_); }
  // Drains the waiting events and returns the running total, not the number since the last call.
  // The descriptor does not block, so the loop ends as soon as the queue is empty.
  int count() {
    // The bytes are read through inotify_event pointers, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // The kernel pads the name with null bytes and counts them in len, so it is compared as a
        // C string. Renames onto other names in the directory are not counted.
        if (e->len > 0 && name_ == e->name) ++count_;
        // Records vary in length: the next one starts after the fixed header plus the padded name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

TEST_F(SharedDefaultsTest, SeveralKeysAreWrittenInOneReplacementAndKeepOtherWritersKeys) {
  store->setInteger(1, "gone");
  replaceFile(store->file(), binaryOf({{"gone", plist::Value(1)}, {"theirs", plist::Value("x")}}));
  // Counting starts after replaceFile, whose own rename would otherwise be included in the total.
  ReplacementCounter replacements(store->file());
  // The list is applied in order, so the second "b" wins; "gone" is removed, and "c" is never
  // stored because its value has no storage form. "theirs" is not mentioned and must survive,
  // which requires the store to take up the replaced file before writing.
  store->setObjects({{"a", Object(2.5)},
                     {"b", Object("text")},
                     {"gone", std::nullopt},
                     {"c", Object(Opaque{})},
                     {"b", Object("last")}});
  EXPECT_EQ(replacements.count(), 1);
  const auto other = SharedDefaults::create(dir.path(), "group.test");
  EXPECT_EQ(other->dictionaryRepresentation(), (plist::Dictionary{{"a", plist::Value(2.5)},
                                                                  {"b", plist::Value("last")},
                                                                  {"theirs", plist::Value("x")}}));
}

// Figures go to the side file without touching the settings file; other processes read them over
// the settings' older values, a lost side file leaves those, and a durable write takes a key back.
TEST_F(SharedDefaultsTest, FiguresLiveInTheSideFileUntilADurableWriteTakesThemBack) {
  // "count" gets a durable value first so that the figure of the same name has something to cover
  // and, later, to fall back on.
  store->setObjects({{"config", Object("x")}, {"count", Object("1")}});
  const auto side = dir.path() / "group.test.figures.plist";
  ReplacementCounter settingsReplaced(store->file());
  store->setFigures({{"count", Object("5")}, {"beat", Object(2.5)}, {"odd", Object(Opaque{})}});
  EXPECT_EQ(settingsReplaced.count(), 0) << "figures never rewrite the settings file";
  auto other = SharedDefaults::create(dir.path(), "group.test");
  EXPECT_EQ(other->dictionaryRepresentation(), (plist::Dictionary{{"config", plist::Value("x")},
                                                                  {"count", plist::Value("5")},
                                                                  {"beat", plist::Value(2.5)}}));
  // The settings file keeps the last durable value under the figure.
  EXPECT_EQ(plist::parse(readFile(store->file())).value,
            plist::Value(plist::Dictionary{{"config", plist::Value("x")}, {"count", plist::Value("1")}}));

  // A side file that a crash left empty: after the restart, the durable values, nothing else lost.
  replaceFile(side, "");
  // With the side file empty, "count" falls back from 5 to its durable 1, and "beat", which
  // existed only as a figure, is gone.
  const auto restarted = SharedDefaults::create(dir.path(), "group.test");
  EXPECT_EQ(restarted->stringForKey("count"), "1");
  EXPECT_EQ(restarted->objectForKey("beat"), std::nullopt);
  EXPECT_EQ(restarted->stringForKey("config"), "x");

  // An empty side file does not stop later figures, and the store opened before the loss picks up
  // the new ones.
  store->setFigures({{"count", Object("6")}, {"beat", Object(3.5)}});
  EXPECT_EQ(other->stringForKey("count"), "6");
  other->setInteger(7, "count");  // another process's durable write wins over the figure
  // Read between the replacements: the kernel merges two like events that wait unread.
  EXPECT_EQ(settingsReplaced.count(), 1);
  // This store wrote 6 itself, yet reads 7: the other's durable write withdrew the figure for
  // "count" from the side file. "beat" was not part of that write and keeps its figure.
  EXPECT_EQ(store->integerForKey("count"), 7);
  EXPECT_EQ(store->doubleForKey("beat"), 3.5);
  // Removal is a durable write too. Although "beat" lives only in the side file, the settings file
  // is replaced once more, which brings the total below to 2.
  store->removeObjectForKey("beat");
  EXPECT_EQ(other->objectForKey("beat"), std::nullopt);
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->dictionaryRepresentation(),
            (plist::Dictionary{{"config", plist::Value("x")}, {"count", plist::Value(7)}}));
  EXPECT_EQ(settingsReplaced.count(), 2);
}

// The side file is written in place, many times within one tick of the kernel's file clock:
// another process's reader must see every write, and the file is never replaced.
TEST_F(SharedDefaultsTest, FiguresWrittenInPlaceAreSeenAtEveryWrite) {
  const auto side = dir.path() / "group.test.figures.plist";
  auto other = SharedDefaults::create(dir.path(), "group.test");
  // The first write creates the side file, so its inode can only be noted afterwards.
  store->setFigures({{"n", Object(std::int64_t{1000})}});
  struct stat first {};
  ASSERT_EQ(::stat(side.c_str(), &first), 0);
  // Equal sizes, and times that may not have moved between two writes, leave neither as a sign of
  // change. The values 1001 to 1199 each take two bytes in the binary form, and the assertion
  // stops at the first write that was missed.
  for (std::int64_t n = 1001; n < 1200; ++n) {  // every file the same size
    store->setFigures({{"n", Object(n)}});
    ASSERT_EQ(other->integerForKey("n"), n);
  }
  struct stat last {};
  ASSERT_EQ(::stat(side.c_str(), &last), 0);
  EXPECT_EQ(last.st_ino, first.st_ino) << "the side file is written in place";
  EXPECT_EQ(last.st_mode & 0777, 0660u);
  // Writing in place must also cut the file to its new length. A binary property list is read from
  // a trailer at its very end, so leftover bytes of the longer text would put the wrong trailer
  // there.
  store->setFigures({{"n", Object("a longer text than before")}});
  store->setFigures({{"n", Object(std::int64_t{1})}});  // shorter again: no stale tail
  EXPECT_EQ(other->integerForKey("n"), 1);
  EXPECT_EQ(plist::parse(readFile(side)).value, plist::Value(plist::Dictionary{{"n", plist::Value(1)}}));
}

// A reader of the side file waits for a writer that holds its lock, so it never reads half a file.
TEST_F(SharedDefaultsTest, FiguresAreReadUnderTheirLockNeverHalfWritten) {
  auto other = SharedDefaults::create(dir.path(), "group.test");
  store->setFigures({{"n", Object(std::int64_t{1})}});
  ASSERT_EQ(other->integerForKey("n"), 1);

  auto files = platform::SharedFiles::open(dir.path());
  ASSERT_TRUE(files) << files.error;
  const std::string lockName = ".group.test.figures.plist.lock";
  // The test plays the writer by taking the same lock file by name that the stores use for the
  // side file.
  auto held = files.value->lock(lockName);
  ASSERT_TRUE(held) << held.error;
  const std::string full = binaryOf({{"n", plist::Value(2)}});
  // The first half lacks the trailer at the end, so a reader that ignored the lock would meet a
  // file it cannot parse.
  ASSERT_TRUE(files.value->overwrite("group.test.figures.plist", full.substr(0, full.size() / 2)));

  // A plain integer is enough here because it is read only after the join, which orders it behind
  // the thread's write; the two flags are read while the thread still runs and must be atomic.
  std::int64_t seen = 0;
  std::atomic<bool> reading{false}, done{false};
  std::thread reader([&] {
    reading = true;
    seen = other->integerForKey("n");
    done = true;
  });
  // The reader waits for the lock (polling it, within its deadline of seconds) while the file is
  // half written; it must still be waiting when the writer finishes.
  ASSERT_TRUE(sarn::testing::eventually([&] { return reading.load(); }));
  // The flag shows only that the thread has started. The pause gives it time to reach the lock,
  // and for a reader that does not wait, time to finish and set done.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool waited = !done;
  EXPECT_TRUE(files.value->overwrite("group.test.figures.plist", full));
  // The lock is let go only after the full contents are in place; released earlier, it would let
  // the reader in on the half file.
  held.value.reset();
  reader.join();
  EXPECT_TRUE(waited) << "the reader did not wait for the writer's lock";
  EXPECT_EQ(seen, 2);
}

// Anyone in the group can plant a FIFO under the settings file's name or keep a lock: a reader
// keeps its last values and a writer writes nothing, each within the lock's deadline.
TEST_F(SharedDefaultsTest, AFifoOrALockKeptForeverNeverHangsTheStore) {
  store->setInteger(7, "k");
  store->setFigures({{"n", Object(std::int64_t{1})}});
  auto other = SharedDefaults::create(dir.path(), "group.test");
  ASSERT_EQ(other->integerForKey("n"), 1);
  // The async policy forces a thread of its own. A deferred call would report itself as deferred,
  // never ready, and the time limit would measure nothing.
  auto aside = [](auto call) {
    auto result = std::async(std::launch::async, std::move(call));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the store hangs";
    return result.get();
  };

  auto files = platform::SharedFiles::open(dir.path());
  ASSERT_TRUE(files) << files.error;
  auto figuresLock = files.value->lock(".group.test.figures.plist.lock");
  ASSERT_TRUE(figuresLock) << figuresLock.error;
  // The side file now holds 2 while the lock is kept, so a reading of 1 can only be the value
  // remembered from before.
  ASSERT_TRUE(files.value->overwrite("group.test.figures.plist", binaryOf({{"n", plist::Value(2)}})));
  sarn::testing::LogCapture log;
  EXPECT_EQ(aside([&] { return other->integerForKey("n"); }), 1);
  // The second read gives up in the same way, but the log must still hold a single message: a
  // lasting failure is not repeated at every read.
  EXPECT_EQ(aside([&] { return other->integerForKey("n"); }), 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.at(0).find("locked by another process"), std::string::npos) << log.at(0);

  // mkfifo fails on an existing name, so the FIFO is made beside the settings file and renamed
  // over it.
  const auto fifo = dir / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
  std::filesystem::rename(fifo, store->file());
  EXPECT_EQ(aside([&] { return other->integerForKey("k"); }), 7);
  // A store created now has no earlier values to keep, so the key reads as missing and gives 0,
  // where the older store still answers 7.
  EXPECT_EQ(aside([&] { return SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"); }), 0);

  auto settingsLock = files.value->lock(".group.test.plist.lock");
  ASSERT_TRUE(settingsLock) << settingsLock.error;
  aside([&] {
    other->setInteger(8, "k");
    return 0;
  });
  // The refused write is absent from memory too: the store goes on answering 7, not 8.
  EXPECT_EQ(other->integerForKey("k"), 7);
  settingsLock.value.reset();
  figuresLock.value.reset();
  // With both locks free the write succeeds and its rename puts a regular file in place of the
  // FIFO.
  other->setInteger(9, "k");
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 9);
  EXPECT_FALSE(std::filesystem::is_fifo(store->file()));
}

TEST_F(SharedDefaultsTest, FileReplacedByAnotherWriterIsSeenAtTheNextRead) {
  store->setInteger(1, "mine");
  // Reading takes the new file as the whole truth: "mine" is not merged back in from memory, even
  // though this store wrote it.
  replaceFile(store->file(), binaryOf({{"theirs", plist::Value("x")}}));
  EXPECT_EQ(store->stringForKey("theirs"), "x");
  EXPECT_EQ(store->objectForKey("mine"), std::nullopt);
  EXPECT_EQ(store->dictionaryRepresentation(), (plist::Dictionary{{"theirs", plist::Value("x")}}));
}

TEST_F(SharedDefaultsTest, ReplacementWithinTheSameTimestampIsStillSeen) {
  store->setInteger(1, "k");
  struct stat before {};
  ::stat(store->file().c_str(), &before);
  replaceFile(store->file(), binaryOf({{"k", plist::Value(2)}}));
  // The old access and modification times are put back on the new file, and both integers take one
  // byte, so neither date nor size gives the change away.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, store->file().c_str(), times, 0);  // same date, new file
  EXPECT_EQ(store->integerForKey("k"), 2);
}

TEST_F(SharedDefaultsTest, OwnWriteIsNotReadBackWhileTheFileStaysTheSame) {
  store->setInteger(1, "k");
  // Change the bytes in place and put the date back: the file's identity is what was written.
  struct stat before {};
  ::stat(store->file().c_str(), &before);
  std::string bytes = readFile(store->file());
  const auto at = bytes.find("\x10\x01");  // the one-byte integer 1
  ASSERT_NE(at, std::string::npos);
  // Swapping one byte for another keeps the file's length.
  bytes[at + 1] = 2;
  // Opening for both input and output avoids truncation and keeps the inode. The temporary stream
  // closes at the end of the statement, before the times are restored; a later flush would move
  // the modification time again.
  std::fstream(store->file(), std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, store->file().c_str(), times, 0);
  // The 1 comes from memory because the file still looks like the store's own write. The fresh
  // store on the next line reads 2, which proves that the bytes on disk did change.
  EXPECT_EQ(store->integerForKey("k"), 1);
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 2);
}

TEST_F(SharedDefaultsTest, CorruptFileKeepsThePreviousContentsUntilItChanges) {
  store->setInteger(1, "k");
  // The four differ in kind: no property list at all, a header with nothing behind it, a
  // well-formed list whose root is an array instead of a dictionary, and an empty file.
  const char* corrupt[] = {"garbage", "bplist00", "<plist><array><string>x</string></array></plist>", ""};
  for (const char* bytes : corrupt) {
    replaceFile(store->file(), bytes);
    EXPECT_EQ(store->integerForKey("k"), 1) << bytes;
  }
  replaceFile(store->file(), binaryOf({{"k", plist::Value(7)}}));
  EXPECT_EQ(store->integerForKey("k"), 7);
}

TEST_F(SharedDefaultsTest, WriteOverACorruptFileStartsFromThePreviousContents) {
  store->setInteger(1, "a");
  replaceFile(store->file(), "garbage");
  // The write builds on the last contents that could be read, so "a" returns to disk along with
  // "b" and the garbage is overwritten.
  store->setInteger(2, "b");
  auto fresh = SharedDefaults::create(dir.path(), "group.test");
  EXPECT_EQ(fresh->dictionaryRepresentation(),
            (plist::Dictionary{{"a", plist::Value(1)}, {"b", plist::Value(2)}}));
}

TEST_F(SharedDefaultsTest, DeletedFileEmptiesTheStoreAtTheNextOperation) {
  store->setInteger(1, "k");
  std::filesystem::remove(store->file());
  // A missing file means an empty store, unlike an unreadable one, which leaves the earlier values
  // standing.
  EXPECT_EQ(store->objectForKey("k"), std::nullopt);
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
}

TEST_F(SharedDefaultsTest, FailedRenameLeavesNoTemporaryFileAndKeepsTheChangeInThisProcess) {
  // A non-empty directory where the settings file belongs makes the rename fail.
  std::filesystem::create_directories(store->file() / "occupied");
  // The lock is obtained here and only the final rename fails, so the new value stays readable in
  // this process though it never reached the disk.
  store->setInteger(3, "k");
  EXPECT_EQ(store->integerForKey("k"), 3);
  // Only the lock file and the obstacle remain: no temporary file of any name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".group.test.plist.lock", "group.test.plist"}));
  EXPECT_TRUE(std::filesystem::is_directory(store->file()));
}

TEST_F(SharedDefaultsTest, PlantedSymlinkAtTheTemporaryNameIsNotFollowed) {
  const auto target = dir / "victim";
  writeFile(target, "untouched");
  // The link occupies a name made from the settings file's name and this process's id. Whatever
  // temporary name the write picks, the link's target must keep its bytes.
  std::filesystem::create_symlink(target, dir / (".group.test.plist." + std::to_string(::getpid())));
  store->setInteger(1, "k");
  EXPECT_EQ(readFile(target), "untouched");
  // A link planted at the settings file's own name is replaced, not written through.
  std::filesystem::remove(store->file());
  std::filesystem::create_symlink(target, store->file());
  store->setInteger(2, "k");
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(store->file()));
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 2);
}

TEST_F(SharedDefaultsTest, NothingIsWrittenWithoutTheLockAndTheFailureIsLoggedOnce) {
  store->setInteger(1, "k");
  const auto lockPath = dir / ".group.test.plist.lock";
  std::filesystem::remove(lockPath);
  std::filesystem::create_directory(lockPath);  // the lock file cannot be opened
  const std::string before = readFile(store->file());
  sarn::testing::LogCapture log;
  store->setInteger(2, "k");
  store->setInteger(3, "other");
  EXPECT_EQ(readFile(store->file()), before);
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 1);
  // Without the lock the change is dropped from memory as well, in contrast to a failed rename,
  // after which the new value stays readable.
  EXPECT_EQ(store->integerForKey("k"), 1);
  // Two writes failed but one message is expected, and it must name the lock file so that the
  // cause can be found.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.at(0).find(".group.test.plist.lock"), std::string::npos) << log.at(0);

  // Once the lock can be had again writes go through, and a later failure is reported anew.
  std::filesystem::remove(lockPath);
  // The write creates the lock file anew. Its success also ends the silence about failures, which
  // is why the next refused write brings the log to two messages.
  store->setInteger(4, "k");
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 4);
  std::filesystem::remove(lockPath);
  std::filesystem::create_directory(lockPath);
  store->setInteger(5, "k");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->integerForKey("k"), 4);
}

TEST_F(SharedDefaultsTest, SynchronizeReturnsTrue) { EXPECT_TRUE(store->synchronize()); }

// Each write reads, changes and replaces the whole dictionary, so two overlapping ones could lose
// a key. Four threads with 25 distinct keys each must leave exactly 100 in the file.
TEST_F(SharedDefaultsTest, ThreadsSharingOneStoreKeepEveryWrite) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) store->setInteger(i, "t" + std::to_string(t) + "." + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(SharedDefaults::create(dir.path(), "group.test")->dictionaryRepresentation().size(), 100u);
}

// ---- an independent reader and writer: Python's plistlib ----------------------------------------

bool havePython() { return ::access("/usr/bin/python3", X_OK) == 0; }

// The script's directory lasts until the function returns, and std::system waits for the
// interpreter, so the file is there for the whole run. The result is the raw status, 0 only when
// the script ended without a failed assertion or other error.
int runPython(const std::string& script) {
  TempDir tmp("sarn-py");
  writeFile(tmp / "check.py", script);
  return std::system(("/usr/bin/python3 " + (tmp / "check.py").string()).c_str());
}

TEST_F(SharedDefaultsTest, PythonPlistlibReadsTheFileWeWrite) {
  if (!havePython()) {
    SARN_MISSING_PEER("python3 is not installed");
  }
  store->setObject(Object("héllo ☃"), "text");
  store->setInteger(-7, "neg");
  // The two extremes of the 64-bit range check that neither sign nor width is lost in the file.
  store->setInteger(std::numeric_limits<std::int64_t>::max(), "max");
  store->setInteger(std::numeric_limits<std::int64_t>::min(), "min");
  store->setDouble(3.9, "real");
  store->setFloat(0.5f, "float");
  store->setBool(true, "yes");
  store->setObject(Object(plist::Bytes{0, 1, 255}), "bytes");
  // Dates count seconds from the start of 2001, so 3600 must come out in Python as one o'clock on
  // 1 January 2001.
  store->setObject(Object(Date{3600}), "date");
  store->setObject(Object(Object::Array{Object("a"), Object(1), Object(Object::Dictionary{})}), "array");
  store->setObject(Object(Object::Dictionary{{"x", Object(Object::Dictionary{{"y", Object(false)}})}}), "dict");
  store->setURL(Url::parse("https://example.com/"), "url");
  // The script checks types apart from values because Python holds True equal to 1, and a boolean
  // stored as an integer would pass the comparison.
  const int rc = runPython(R"(
import plistlib, datetime, sys
raw = open(")" + store->file().string() + R"(", "rb").read()
assert raw.startswith(b"bplist00"), raw[:8]
got = plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
want = {"text": "héllo ☃", "neg": -7, "max": 2**63 - 1, "min": -2**63, "real": 3.9, "float": 0.5,
        "yes": True, "bytes": b"\x00\x01\xff", "date": datetime.datetime(2001, 1, 1, 1, 0, 0),
        "array": ["a", 1, {}], "dict": {"x": {"y": False}}, "url": "https://example.com/"}
if got != want:
    print("got ", got); print("want", want); sys.exit(1)
assert type(got["yes"]) is bool and type(got["neg"]) is int and type(got["real"]) is float
)");
  EXPECT_EQ(rc, 0);
}

TEST_F(SharedDefaultsTest, WeReadTheBinaryAndXMLFilesPythonPlistlibWrites) {
  if (!havePython()) {
    SARN_MISSING_PEER("python3 is not installed");
  }
  // The same data goes through both encodings, and the store must recognise which one it has from
  // the contents, as the file name does not change.
  for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
    const int rc = runPython(R"(
import plistlib, datetime
d = {"text": "héllo ☃", "neg": -7, "big": 2**62, "real": 3.9, "yes": True, "no": False, "bytes": b"\x00\x01",
     "date": datetime.datetime(2001, 1, 1, 1, 0, 0), "array": ["a", 1], "dict": {"k": "v"}, "count": "+42"}
open(")" + store->file().string() + R"(.new", "wb").write(plistlib.dumps(d, fmt=plistlib.)" + format + R"())
)");
    ASSERT_EQ(rc, 0);
    // Python writes to a neighbouring name and the rename puts the finished file in place, so the
    // second round also reaches the store as a new file.
    std::filesystem::rename(store->file().string() + ".new", store->file());
    EXPECT_EQ(store->stringForKey("text"), "héllo ☃") << format;
    EXPECT_EQ(store->integerForKey("neg"), -7) << format;
    EXPECT_EQ(store->integerForKey("big"), std::int64_t{1} << 62) << format;
    EXPECT_EQ(store->doubleForKey("real"), 3.9) << format;
    EXPECT_TRUE(store->boolForKey("yes")) << format;
    // Read as an object because boolForKey gives false for a missing key too and could not tell a
    // stored false from a lost one.
    EXPECT_EQ(store->objectForKey("no"), plist::Value(false)) << format;
    EXPECT_EQ(store->dataForKey("bytes"), (plist::Bytes{0, 1})) << format;
    EXPECT_EQ(store->objectForKey("date"), plist::Value(Date{3600})) << format;
    EXPECT_EQ(store->arrayForKey("array"), (plist::Array{plist::Value("a"), plist::Value(1)})) << format;
    EXPECT_EQ(store->dictionaryForKey("dict"), (plist::Dictionary{{"k", plist::Value("v")}})) << format;
    EXPECT_EQ(store->integerForKey("count"), 42) << format;
  }
}

}  // namespace
}  // namespace sarn::kit
