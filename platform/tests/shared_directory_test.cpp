/*
 * Tests how the directory of a group is found below a shared root, created there or refused. The
 * root is settled when a LinuxSharedDirectory is made, and resolve() then creates or checks the
 * entry named after the group, giving either a path or an error text. Each test works in fresh
 * temporary directories. The umask and the environment belong to the whole process, so the tests
 * that change them set them back before their first ASSERT.
 */
#include <platform/linux/shared_directory.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace sarn::platform::linux_impl {
namespace {

using platform::testing::TempDir;

mode_t modeOf(const std::filesystem::path& p) {
  // lstat is used so that a link would report its own mode and not that of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SharedDirectory, CreatesTheGroupDirectoryWithSharedModes) {
  TempDir tmp;
  const auto root = tmp.path() / "missing" / "root";  // parents are created as well
  LinuxSharedDirectory dir({.root = root});
  // A umask of 077 would turn a requested 02770 into 02700, so the check below fails if the mode
  // is left to mkdir alone.
  const mode_t old = ::umask(077);  // the mode must not depend on the umask
  auto r = dir.resolve("group.example.app");
  ::umask(old);
  ASSERT_TRUE(r.path) << r.error;
  EXPECT_EQ(*r.path, root / "group.example.app");
  EXPECT_EQ(modeOf(*r.path), 02770u);
  EXPECT_TRUE(r.error.empty());
  // Missing parents are not left open to others even under an empty umask.
  const auto root2 = tmp.path() / "open" / "root";
  const mode_t before = ::umask(0);
  // Only the group's own directory is open to the group; the parents made on the way stay writable
  // by their owner alone.
  auto r2 = LinuxSharedDirectory({.root = root2}).resolve("g");
  ::umask(before);
  ASSERT_TRUE(r2.path) << r2.error;
  EXPECT_EQ(modeOf(root2), 0755u);
  EXPECT_EQ(modeOf(tmp.path() / "open"), 0755u);
  EXPECT_EQ(modeOf(*r2.path), 02770u);
}

TEST(SharedDirectory, RootThatOthersMayRearrangeIsRefusedUnlessSticky) {
  TempDir tmp;
  const auto root = tmp / "root";
  std::filesystem::create_directory(root);
  ::chmod(root.c_str(), 0777);
  // In a root that everyone can write, another user could rename the group's directory and put a
  // different one in its place.
  auto r = LinuxSharedDirectory({.root = root}).resolve("g");
  EXPECT_FALSE(r.path);
  EXPECT_NE(r.error.find("shared root"), std::string::npos) << r.error;
  ::chmod(root.c_str(), 01777);  // like /tmp: others cannot move our entries
  r = LinuxSharedDirectory({.root = root}).resolve("g");
  EXPECT_TRUE(r.path) << r.error;
}

TEST(SharedDirectory, RootComesFromTheSettingThenTheEnvironment) {
  TempDir a, b;
  ::setenv(kSharedRootEnv, a.path().c_str(), 1);
  // The order of precedence shown here is .root, then the environment variable, then
  // .installedRoot, then kDefaultSharedRoot.
  EXPECT_EQ(LinuxSharedDirectory().root(), a.path());
  EXPECT_EQ(LinuxSharedDirectory({.root = b.path()}).root(), b.path());
  EXPECT_EQ(LinuxSharedDirectory({.installedRoot = b.path()}).root(), a.path());
  auto r = LinuxSharedDirectory().resolve("g");
  ::unsetenv(kSharedRootEnv);
  ASSERT_TRUE(r.path) << r.error;
  EXPECT_EQ(*r.path, a.path() / "g");
  EXPECT_EQ(LinuxSharedDirectory().root(), std::filesystem::path(kDefaultSharedRoot));
  // With the variable gone, the same setting that lost to it above now decides.
  EXPECT_EQ(LinuxSharedDirectory({.installedRoot = b.path()}).root(), b.path());
}

TEST(SharedDirectory, ExistingUsableDirectoryIsKeptAndARemovedOneIsRecreated) {
  TempDir tmp;
  LinuxSharedDirectory dir({.root = tmp.path()});
  ASSERT_TRUE(dir.resolve("g").path);
  std::filesystem::remove(tmp / "g");
  // The same object is asked again, so a path remembered from the first call without a look at the
  // disk would fail here.
  auto r = dir.resolve("g");
  ASSERT_TRUE(r.path) << r.error;
  EXPECT_TRUE(std::filesystem::is_directory(*r.path));
}

// prepare runs on an empty root before resolve() is called, and reason is a fragment that the
// error must contain.
struct Refused {
  const char* name;
  std::function<void(const std::filesystem::path& root)> prepare;
  std::string group;
  const char* reason;
};

TEST(SharedDirectory, UnsafeOrUnusablePlacesAreRefusedWithAClearError) {
  const std::vector<Refused> cases = {
      {"symlink to a directory",
       [](const auto& root) {
         // The link leads to a good directory inside the same root, so only its being a link can
         // be the reason.
         std::filesystem::create_directory(root / "elsewhere");
         std::filesystem::create_directory_symlink(root / "elsewhere", root / "g");
       },
       "g", "is a symbolic link"},
      {"dangling symlink", [](const auto& root) { std::filesystem::create_symlink(root / "nowhere", root / "g"); }, "g",
       "is a symbolic link"},
      {"writable by others",
       [](const auto& root) {
         // create_directory is subject to the umask, so the wide mode needs a chmod of its own.
         std::filesystem::create_directory(root / "g");
         ::chmod((root / "g").c_str(), 0777);
       },
       "g", "writable by other users"},
      {"a regular file",
       [](const auto& root) { ::close(::creat((root / "g").c_str(), 0600)); }, "g", "is not a directory"},
      {"parent path in the group", [](const auto&) {}, "../g", "not a plain directory name"},
      {"slash in the group", [](const auto&) {}, "a/b", "not a plain directory name"},
      {"empty group", [](const auto&) {}, "", "not a plain directory name"},
  };
  for (const auto& c : cases) {
    // Several cases create an entry called "g", so each one needs a root of its own.
    TempDir tmp;
    c.prepare(tmp.path());
    auto r = LinuxSharedDirectory({.root = tmp.path()}).resolve(c.group);
    EXPECT_FALSE(r.path) << c.name;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(SharedDirectory, RelativeRootIsRefused) {
  auto r = LinuxSharedDirectory({.root = "relative/root"}).resolve("g");
  EXPECT_FALSE(r.path);
  EXPECT_NE(r.error.find("not an absolute path"), std::string::npos) << r.error;
}

TEST(SharedDirectory, DirectoryOfAnotherOwnerIsRefused) {
  // Only root can give the directory to uid 4242, and the error has to name that owner.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "g");
  ASSERT_EQ(::chown((tmp / "g").c_str(), 4242, 4242), 0);
  auto r = LinuxSharedDirectory({.root = tmp.path()}).resolve("g");
  EXPECT_FALSE(r.path);
  EXPECT_NE(r.error.find("owned by uid 4242"), std::string::npos) << r.error;
}

TEST(SharedDirectory, DirectoryThisProcessCannotWriteIsRefused) {
  // Root bypasses permission bits, so the missing write bit of 0550 would not stop it and the
  // refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "g");
  ::chmod((tmp / "g").c_str(), 0550);
  auto r = LinuxSharedDirectory({.root = tmp.path()}).resolve("g");
  EXPECT_FALSE(r.path);
  EXPECT_NE(r.error.find("not writable"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace sarn::platform::linux_impl
