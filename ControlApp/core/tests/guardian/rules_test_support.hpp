// A brand installed over a temporary shared directory, so the settings store, the profile store
// and the geo map the rules read are real files of this test alone.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <memory>

namespace sarn::app::testing {

class RulesBrand {
 public:
  RulesBrand() {
    auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>(platform::testing::MemoryBundleInfo(
        {{"BrandID", "orvalis"},
         {"BrandDisplayName", "Orvalis"},
         {"BrandAppGroup", "group.test.rules"},
         {"BrandTunnelBundleID", "t"},
         {"BrandKeychainGroup", "k"}}));
    runtime_ = std::make_shared<kit::BrandRuntime>(
        bundle, std::make_shared<platform::testing::FixedSharedDirectory>(dir_.path()));
    kit::BrandRuntime::install(runtime_);
  }
  ~RulesBrand() { kit::BrandRuntime::install(nullptr); }
  RulesBrand(const RulesBrand&) = delete;
  RulesBrand& operator=(const RulesBrand&) = delete;

  std::shared_ptr<kit::SharedDefaults> store() const { return runtime_->defaults(); }
  // Another process's view of the same file.
  std::unique_ptr<kit::SharedDefaults> otherStore() const { return kit::SharedDefaults::create(dir_.path(), "group.test.rules"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  platform::testing::TempDir dir_{"sarn-rules"};
  std::shared_ptr<kit::BrandRuntime> runtime_;
};

inline const kit::Localizer& englishTexts() {
  static const kit::Localizer texts("/nonexistent-strings", {"en"});
  return texts;
}

}  // namespace sarn::app::testing
