// Support code shared by the kit's tests.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/scoped_tz.hpp>
#include <platform/testing/temp_dir.hpp>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace sarn::kit::test {

using platform::testing::ScopedTZ;

// A UTC wall-clock time as a Date.
inline Date utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Zeroed first so that the fields not set below hold no stray values. Years count from 1900 and
  // months from 0, so March 2024 is stored as 124 and 2.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says, so the result stays the same under a
  // ScopedTZ; mktime would shift it.
  return Date::fromUnix(static_cast<double>(::timegm(&t)));
}

// Installs a brand whose shared directory is a fresh temporary one; uninstalls it at the end.
class InstalledBrand {
 public:
  // With usable set to false the brand is still installed, but its shared directory reports itself
  // as unusable, for tests of the paths without a store.
  explicit InstalledBrand(std::string navigation = "tabs", bool usable = true,
                          std::map<std::string, std::string, std::less<>> extraKeys = {}) {
    platform::testing::MemoryBundleInfo bundle({{"BrandID", "orvalis"},
                                                {"BrandDisplayName", "Orvalis"},
                                                {"BrandAppGroup", "group.test.orvalis"},
                                                {"BrandTunnelBundleID", "t"},
                                                {"BrandKeychainGroup", "k"},
                                                {"BrandNavigation", navigation}});
    for (auto& [key, value] : extraKeys) bundle.set(key, value);
    std::shared_ptr<platform::SharedDirectory> dir;
    if (usable) dir = std::make_shared<platform::testing::FixedSharedDirectory>(tmp_.path());
    else dir = std::make_shared<platform::testing::FixedSharedDirectory>(
        platform::testing::FixedSharedDirectory::unusable("not in this test"));
    runtime_ = std::make_shared<BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(bundle), dir);
    BrandRuntime::install(runtime_);
  }
  // Clears the installed brand and does not restore an earlier one. The body runs before the
  // members are destroyed, so the runtime and its directory still exist at this point.
  ~InstalledBrand() { BrandRuntime::install(nullptr); }
  // The pointer is borrowed from the runtime; do not keep it beyond this object.
  SharedDefaults* store() const { return runtime_->defaults().get(); }
  const std::filesystem::path& dir() const { return tmp_.path(); }

 private:
  // Declared before the runtime so that the directory is created first and removed last.
  platform::testing::TempDir tmp_{"sarn-brand"};
  std::shared_ptr<BrandRuntime> runtime_;
};

}  // namespace sarn::kit::test
