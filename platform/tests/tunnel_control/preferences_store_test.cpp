/*
 * Exercises the saved list of tunnel configurations against real files in temporary directories.
 * Configurations go in through save, which returns the stored form with its identifier, and come
 * back through load, often from a second store on the same directory to show that the file holds
 * the state. Files written by hand stand for junk, oversized and linked input, where load gives
 * what is readable and save either adds to it or refuses. The last test covers the choice of a
 * startable configuration, over a plain vector and through the store.
 */
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/preferences_store.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

namespace sarn::platform {
namespace {

using nlohmann::json;
using platform::testing::TempDir;
namespace tc = tunnel_control;

// The defaults give an enabled configuration of the bundle that the start test asks for; tests
// override only what they vary. An empty identifier asks save to assign one.
TunnelConfiguration config(std::string identifier, std::string description, bool enabled = true,
                           std::string bundle = "com.sarnvpn.tunnel.sysext") {
  return TunnelConfiguration{std::move(identifier), std::move(bundle), "SarnVPN", std::move(description),
                             json{{"transport", "auto"}, {"region", ""}, {"protocol", "auto"}}, enabled};
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the store opens it.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(TunnelPreferences, SaveAddsUnderANewIdentifierAndReplacesAKnownOne) {
  TempDir dir;
  TunnelPreferencesStore store(dir.path());
  EXPECT_TRUE(store.load().empty());
  auto first = store.save(config("", "first"));
  ASSERT_TRUE(first) << first.failure().message;
  // The pattern is an upper-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(first.value().identifier,
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << first.value().identifier;
  auto second = store.save(config("NOT-SAVED", "second"));  // an unknown identifier is not taken over
  ASSERT_TRUE(second);
  EXPECT_NE(second.value().identifier, "NOT-SAVED");
  EXPECT_NE(second.value().identifier, first.value().identifier);
  // Saving under a known identifier also changes the enabled flag, and the entry keeps its place:
  // it is still loaded[0] below.
  auto replaced = store.save(config(first.value().identifier, "first, changed", false));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced.value().identifier, first.value().identifier);
  // Saved order; a new store reads the same from the file.
  const auto loaded = TunnelPreferencesStore(dir.path()).load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], replaced.value());
  EXPECT_EQ(loaded[1], second.value());
}

TEST(TunnelPreferences, AtMostSixteenAreSaved) {
  TempDir dir;
  TunnelPreferencesStore store(dir.path());
  std::string firstId;
  for (std::size_t i = 0; i < tc::kMaxConfigurations; ++i) {
    auto r = store.save(config("", "c" + std::to_string(i)));
    ASSERT_TRUE(r);
    // The first identifier is kept so that the full list can be tried with a replacement, which
    // does not raise the count.
    if (i == 0) firstId = r.value().identifier;
  }
  auto refused = store.save(config("", "one too many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "failed");
  EXPECT_EQ(store.load().size(), tc::kMaxConfigurations);
  EXPECT_TRUE(store.save(config(firstId, "replacing still works")));
}

TEST(TunnelPreferences, FileIsSharedWithTheDirectorysGroupAndMode0660) {
  TempDir dir;
  // Root may give the directory to any group, so a group other than the process's own shows that
  // the file takes the directory's group. Other users can only name a group they belong to.
  const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
  // An owner of -1 leaves the owner as it is and changes the group alone.
  ASSERT_EQ(::chown(dir.path().c_str(), static_cast<uid_t>(-1), group), 0);
  TunnelPreferencesStore store(dir.path());
  // Under this umask a file created with mode 0660 would end up as 0600, so the mode check passes
  // only if the store sets the mode itself. The umask belongs to the whole process, hence the
  // restore after the save.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(store.save(config("", "x")));
  ::umask(old);
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the file.
  ASSERT_EQ(::lstat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  // The file and its lock file (kept for the next writer); no temporary file is left.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"tunnel-configurations.json", "tunnel-configurations.json.lock"}));
}

TEST(TunnelPreferences, StoredJunkReadsAsNoConfigurationsAndBadEntriesAreLeftOut) {
  const std::string good = tc::toJson(config("G", "good")).dump();
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"not JSON", "{{{", 0},
      {"array at the top", "[" + good + "]", 0},
      {"no list", R"({"configurations":{}})", 0},
      {"empty", "", 0},
      {"one good", R"({"configurations":[)" + good + "]}", 1},
      {"a wrongly typed entry is skipped",
       R"({"configurations":[{"identifier":"B","enabled":"yes"},)" + good + R"(,7]})", 1},
      {"an oversized text is skipped",
       R"({"configurations":[{"identifier":")" + std::string(tc::kMaxTextBytes + 1, 'x') + R"("},)" + good + "]}", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir / TunnelPreferencesStore::kFileName, c.text);
    TunnelPreferencesStore store(dir.path());
    EXPECT_EQ(store.load().size(), c.expected) << c.name;
    // A save over junk keeps what was readable and adds the new one.
    ASSERT_TRUE(store.save(config("", "new"))) << c.name;
    // One more than was readable: the single good entry becomes two, and text with nothing usable
    // becomes one.
    EXPECT_EQ(store.load().size(), c.expected + 1) << c.name;
  }
  TempDir many;
  json list = json::array();
  // Twenty valid entries are more than the limit, and load cuts the list rather than refusing the
  // file; the first entry, I0, survives.
  for (int i = 0; i < 20; ++i) list.push_back(tc::toJson(config("I" + std::to_string(i), "x")));
  write(many / TunnelPreferencesStore::kFileName, json{{"configurations", list}}.dump());
  const auto loaded = TunnelPreferencesStore(many.path()).load();
  ASSERT_EQ(loaded.size(), tc::kMaxConfigurations);
  EXPECT_EQ(loaded.front().identifier, "I0");
}

TEST(TunnelPreferences, LinksAndOtherFilesAreNotFollowedOrOverwritten) {
  TempDir dir;
  TempDir elsewhere;
  // The target holds a valid configuration, so an empty load can only mean that the link was not
  // followed.
  write(elsewhere / "target", R"({"configurations":[)" + tc::toJson(config("T", "t")).dump() + "]}");
  std::filesystem::create_symlink(elsewhere / "target", dir / TunnelPreferencesStore::kFileName);
  TunnelPreferencesStore store(dir.path());
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(store.save(config("", "x"))) << "a file that cannot be read is not overwritten";
  EXPECT_TRUE(std::filesystem::is_symlink(dir / TunnelPreferencesStore::kFileName));

  TempDir big;
  // One byte over the limit, all spaces. The unchanged size at the end shows that the refused save
  // did not replace the file.
  const std::string oversized(TunnelPreferencesStore::kMaxFileBytes + 1, ' ');
  write(big / TunnelPreferencesStore::kFileName, oversized);
  TunnelPreferencesStore bigStore(big.path());
  EXPECT_TRUE(bigStore.load().empty());
  EXPECT_FALSE(bigStore.save(config("", "x")));
  EXPECT_EQ(std::filesystem::file_size(big / TunnelPreferencesStore::kFileName), oversized.size());
}

TEST(TunnelPreferences, StartNeedsAnEnabledConfigurationOfThisTunnel) {
  // ON appears twice, enabled first and disabled second, so the result depends on taking the first
  // match.
  const std::vector<TunnelConfiguration> saved{
      config("ON", "on"), config("OFF", "off", false), config("OTHER", "other", true, "com.example.other"),
      config("ON", "a second with the same identifier", false)};
  struct Case {
    const char* identifier;
    std::string error;  // empty: startable
  };
  const Case cases[] = {
      {"ON", ""}, {"OFF", "disabled"}, {"OTHER", "not-this-tunnel"}, {"MISSING", "no-configuration"}, {"", "no-configuration"},
  };
  for (const auto& c : cases) {
    // The codes tell the reasons apart: OFF is the right bundle but disabled, OTHER is enabled but
    // of another bundle, and an empty identifier counts as not found.
    auto r = tc::startableConfiguration(saved, c.identifier, "com.sarnvpn.tunnel.sysext");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.identifier;
      EXPECT_EQ(r.value().localizedDescription, "on") << "the first match wins";
    } else {
      ASSERT_FALSE(r) << c.identifier;
      EXPECT_EQ(r.failure().code, c.error) << c.identifier;
    }
  }
  // The same rules through the store, with an identifier it assigned itself.
  TempDir dir;
  TunnelPreferencesStore store(dir.path());
  auto saved1 = store.save(config("", "x"));
  EXPECT_TRUE(store.startable(saved1.value().identifier, "com.sarnvpn.tunnel.sysext"));
  EXPECT_EQ(store.startable(saved1.value().identifier, "com.other").failure().code, "not-this-tunnel");
}

}  // namespace
}  // namespace sarn::platform
