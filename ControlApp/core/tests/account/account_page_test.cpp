// The Account page's readings: which brand has the account section, the device id as shown and
// the version text from the bundle.
#include <sarnvpn/account/account_page.hpp>

#include <platform/testing/memory_bundle_info.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

TEST(AccountPage, OnlyTheExactKeyHasAccounts) {
  EXPECT_TRUE(account_page::showsAccountSection("sarnvpn"));
  // The near misses cover letter case, a trailing space, the empty key, another word and a longer
  // key with the right beginning, so the comparison must neither trim, fold case nor match a
  // prefix.
  for (const char* other : {"SarnVPN", "sarnvpn ", "", "dovel", "sarnvpn2"})
    EXPECT_FALSE(account_page::showsAccountSection(other)) << other;
}

TEST(AccountPage, TheDeviceIdShowsEightCharactersAndAnEllipsis) {
  EXPECT_EQ(account_page::deviceIDText("0123456789abcdef0123456789abcdef"), "01234567\u2026");
  // The ellipsis is added even when nothing was cut off, so an empty id shows the ellipsis alone.
  EXPECT_EQ(account_page::deviceIDText("abc"), "abc\u2026");
  EXPECT_EQ(account_page::deviceIDText(""), "\u2026");
}

TEST(AccountPage, TheVersionJoinsBothKeysAndShowsMissingOnesEmpty) {
  using Keys = std::map<std::string, std::string, std::less<>>;
  struct Row {
    Keys keys;
    std::string text;
  };
  // The space and the parentheses stay when a value is missing: build 317 without a version gives
  // " (317)", with its leading space.
  const Row rows[] = {
      {{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "317"}}, "2.4.1 (317)"},
      {{{"CFBundleShortVersionString", "2.4.1"}}, "2.4.1 ()"},
      {{{"CFBundleVersion", "317"}}, " (317)"},
      {{}, " ()"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(account_page::versionText(platform::testing::MemoryBundleInfo(row.keys)), row.text);
}

}  // namespace
}  // namespace sarn::app
