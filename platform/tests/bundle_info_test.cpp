/*
 * Checks how text keys are read from an XML or a binary property list, which reason is given for a
 * file that cannot be used, and where the list is looked for by default. The files are written
 * into a temporary folder made by each test that needs one. The default path depends on an
 * environment variable of the whole process, so that test clears it before and after.
 */
#include <platform/linux/bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace sarn::platform::linux_impl {
namespace {

using platform::testing::TempDir;

// The stream is a temporary, closed at the end of the statement, so the file is complete before it
// is loaded. Binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BundleInfo, ReadsTextKeysFromAnXMLInfoPlist) {
  TempDir tmp;
  writeFile(tmp / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>BrandID</key><string>example</string>
  <key>BrandEmpty</key><string></string>
  <key>BrandHasMascot</key><true/>
  <key>BrandNumber</key><integer>3</integer>
</dict></plist>)");
  std::string error;
  auto info = PlistBundleInfo::load(tmp / "Info.plist", &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->text("CFBundleIdentifier"), "com.example.app");
  EXPECT_EQ(info->text("BrandID"), "example");
  // A key with an empty string is present and differs from a missing key, which gives nullopt.
  EXPECT_EQ(info->text("BrandEmpty"), "");
  EXPECT_EQ(info->text("BrandHasMascot"), std::nullopt);  // a boolean is not a text
  EXPECT_EQ(info->text("BrandNumber"), std::nullopt);
  EXPECT_EQ(info->text("BrandMissing"), std::nullopt);
}

TEST(BundleInfo, ReadsABinaryInfoPlist) {
  TempDir tmp;
  auto bin = plist::toBinary(plist::Value(plist::Dictionary{{"BrandID", plist::Value("bin")}}));
  ASSERT_TRUE(bin);
  // Built from a pair of iterators, the string keeps its length even if the data holds zero bytes.
  writeFile(tmp / "Info.plist", std::string(bin->begin(), bin->end()));
  auto info = PlistBundleInfo::load(tmp / "Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text("BrandID"), "bin");
}

TEST(BundleInfo, UnreadableFilesAreReportedWithTheirReason) {
  TempDir tmp;
  writeFile(tmp / "array.plist", "<plist><array/></plist>");
  writeFile(tmp / "junk.plist", "junk");
  // Reasons are matched as part of the message, so its other words may change. The array file is a
  // valid property list and fails only for its root.
  struct Case {
    std::filesystem::path file;
    const char* reason;
  } cases[] = {
      {tmp / "missing.plist", "No such file"},
      {tmp / "array.plist", "root is not a dictionary"},
      {tmp / "junk.plist", "not a property list"},
      {tmp.path(), "not a regular file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(PlistBundleInfo::load(c.file, &error)) << c.file;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(BundleInfo, DefaultPathIsBesideTheProgramUnlessTheEnvironmentNamesOne) {
  ::unsetenv(kInfoPlistEnv);
  // The link leads to the running test program, so the expectation holds wherever it was built.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(PlistBundleInfo::defaultPath(), exe.parent_path() / "Info.plist");
  ::setenv(kInfoPlistEnv, "/etc/sarnvpn/Info.plist", 1);
  EXPECT_EQ(PlistBundleInfo::defaultPath(), std::filesystem::path("/etc/sarnvpn/Info.plist"));
  ::unsetenv(kInfoPlistEnv);
}

}  // namespace
}  // namespace sarn::platform::linux_impl
