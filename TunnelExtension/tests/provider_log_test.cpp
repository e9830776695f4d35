/*
 * Checks where a provider's log lines end up, using a real file and a fake system log. Creating
 * the provider empties the file and writes a first line of its own, so the expected contents and
 * counts below include that line. The tests then delete the file, replace it with a link, write
 * from several threads or take the shared directory away.
 */
#include "provider_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sarn::tunnel {
namespace {

using namespace testing;

TEST(ProviderLog, CreationEmptiesTheFileThenEveryLineIsStampedAndAppended) {
  ProviderFixture f;
  std::ofstream(f.logFile()) << "a line of the run before\n";
  ::umask(077);  // the daemon's umask never narrows the shared file's mode
  auto provider = f.makeProvider();
  provider->log("one");
  EXPECT_EQ(slurp(f.logFile()), "[2026-12-14T19:36:51Z] Extension init()\n[2026-12-14T19:36:51Z] one\n");
  EXPECT_TRUE(f.systemLog.has("[Tunnel] one"));
  struct stat st {};
  ASSERT_EQ(::stat(f.logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ::umask(022);
}

TEST(ProviderLog, ADeletedFileComesBackWithTheNextLineOnly) {
  ProviderFixture f;
  auto provider = f.makeProvider();
  // The Extension init() line goes with the file, so only the line written afterwards is left.
  std::filesystem::remove(f.logFile());
  provider->log("after");
  EXPECT_EQ(f.logLines(), std::vector<std::string>{"after"});
}

TEST(ProviderLog, ConcurrentLinesStayWhole) {
  ProviderFixture f;
  auto provider = f.makeProvider();
  const std::string longText(3000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) provider->log("writer " + std::to_string(t) + " " + longText);
    });
  for (auto& w : writers) w.join();
  const auto lines = f.logLines();
  // 4 writers with 100 lines each, plus the Extension init() line at index 0, which the loop
  // skips.
  ASSERT_EQ(lines.size(), 401u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The word writer, a blank, one digit and a blank make 9 characters, so two lines mixed
    // together would fail on the prefix, the suffix or the length.
    EXPECT_TRUE(lines[i].starts_with("writer ") && lines[i].ends_with(longText) && lines[i].size() == 9 + longText.size())
        << i;
  }
}

TEST(ProviderLog, ALinkInPlaceOfTheFileIsNotFollowed) {
  ProviderFixture f;
  auto provider = f.makeProvider();
  const auto target = f.dir_.path() / "elsewhere";
  std::ofstream(target) << "keep";
  std::filesystem::remove(f.logFile());
  std::filesystem::create_symlink(target, f.logFile());
  provider->log("not through the link");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(f.systemLog.has("[Tunnel] not through the link"));
}

TEST(ProviderLog, WithoutASharedDirectoryTheOtherSinksStillWork) {
  ProviderFixture f;
  f.directory->makeUnusable("none here");
  auto provider = f.makeProvider();
  provider->log("still heard");
  EXPECT_TRUE(f.systemLog.has("[Tunnel] Extension init()"));
  EXPECT_TRUE(f.systemLog.has("[Tunnel] still heard"));
  EXPECT_FALSE(std::filesystem::exists(f.logFile()));
}

}  // namespace
}  // namespace sarn::tunnel
