/*
 * Checks three pieces of stored state: exitNames, which draws host names out of two optional JSON
 * documents; a profile file; and a lock on a directory. The first runs from a table of inputs and
 * wanted lists. The other two work on real files in a temporary directory, so modes, links and
 * locking are the system's own.
 */
#include "TunnelExtension/daemon_support.hpp"
#include "TunnelExtension/wgtcp_profile_file.hpp"

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>

namespace sarn::tunnel {
namespace {

// Literal addresses, repeats, entries without a host and hosts that are not strings drop out: six
// entries in the first row give one name. Ports are cut off, so wg.exit.test:443 and
// wg.exit.test:1 count once.
TEST(ExitNames, EndpointsOfTheCoreAndTheWireGuardProfile) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> profile;
    std::vector<std::string> want;
  } cases[] = {
      {"core entries, literals left out",
       R"({"transport":{"sarnsocket":{"entries":[{"host":"a.exit.test"},{"host":"10.0.0.1"},{"host":"fd00::1"},{"host":"a.exit.test"},{"port":1},{"host":7}]}}})",
       std::nullopt, {"a.exit.test"}},
      {"profile endpoint and endpoints", std::nullopt,
       R"({"endpoint":"wg.exit.test:443","endpoints":["wg2.exit.test:8443","[fd00::2]:443","192.0.2.9:443","wg.exit.test:1"]})",
       {"wg.exit.test", "wg2.exit.test"}},
      {"both, in order", R"({"transport":{"sarnsocket":{"entries":[{"host":"a.exit.test"}]}}})",
       R"({"endpoint":"b.exit.test:443"})", {"a.exit.test", "b.exit.test"}},
      {"unreadable documents", "not json", "[1]", {}},
      {"wrong shapes", R"({"transport":{"sarnsocket":{"entries":{"host":"x"}}}})", R"({"endpoint":5,"endpoints":"y:1"})", {}},
      {"nothing stored", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(exitNames(c.config, c.profile), c.want) << c.name;
}

TEST(WgtcpProfileFile, KeptPrivatelyReplacedWholeAndRefusedWhenOdd) {
  platform::testing::TempDir dir("sarn-wgtcp-profile");
  const WgtcpProfileFile file(dir.path());
  EXPECT_EQ(file.load(), std::nullopt) << "none yet";
  ASSERT_EQ(file.save(R"({"private_key":"a"})"), "");
  ASSERT_EQ(file.save(R"({"private_key":"b"})"), "");
  EXPECT_EQ(file.load(), R"({"private_key":"b"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so nothing but plain owner read and
  // write passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "no temporary left";

  const struct {
    const char* name;
    std::function<void()> plant;
  } odd[] = {
      {"a link", [&] { std::filesystem::create_symlink("/etc/hostname", file.path()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0); }},
      {"too large", [&] { ASSERT_EQ(file.save(std::string(WgtcpProfileFile::kMaxBytes + 1, ' ')), ""); }},
  };
  // remove() clears the previous row's plant first, since making a link or FIFO fails on an
  // existing path. The large file passes save(), so its refusal comes from load().
  for (const auto& c : odd) {
    ASSERT_EQ(file.remove(), "");
    c.plant();
    std::string error;
    EXPECT_EQ(file.load(&error), std::nullopt) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(error.find("private_key"), std::string::npos) << c.name;
  }
  ASSERT_EQ(file.remove(), "");
  EXPECT_EQ(file.remove(), "") << "removing nothing is fine";
}

TEST(InstanceLock, OneHolderAtATime) {
  platform::testing::TempDir dir("sarn-lock");
  std::string why;
  auto first = InstanceLock::acquire(dir.path(), why);
  ASSERT_TRUE(first) << why;
  // The refusal holds within one process too, and the reason names the lock file.
  EXPECT_FALSE(InstanceLock::acquire(dir.path(), why));
  EXPECT_EQ(why, "another sarn-tunneld runs (" + (dir.path() / "lock").string() + " is locked)");
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(dir.path(), why));
}

}  // namespace
}  // namespace sarn::tunnel
