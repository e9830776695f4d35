// What the profile tests share: the local scoring service signing with a key of the test (one
// per process: the kit's endpoints are fixed at first use), a tunnel stub logging its messages,
// and a brand over a temporary shared directory, so the settings store, the body files and the
// geo map are real files of one test.
#pragma once

#include <sarnvpn/guardian/guardian_profiles.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

namespace sarn::app::testing {

using json = nlohmann::json;
using Store = kit::GuardianProfileStore;
using kit::GuardianProfile;
namespace text = guardian_profile_text;


struct Service {
  scoring::SigningKey key = scoring::SigningKey::generate();
  scoring::ScoringService service{[this] {
    scoring::Options o;
    o.signingKey = key;
    return o;
  }()};
  bool based = kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", service.port());
};

inline Service& scoring() {
  static Service s;
  return s;
}

// The tunnel as the provider messages see it: answers while `up`, logs every message, and runs
// `onSync` (the tunnel storing its per-list errors) before answering a sync.
class TunnelStub final : public GuardianSource {
 public:
  void snapshot(std::string_view, SnapshotDone done) override { done(std::nullopt); }
  void notes(NotesDone done) override { done(std::nullopt); }
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) override {
    {
      std::lock_guard lock(mutex);
      messages.emplace_back(message);
    }
    if (!up) return done(std::nullopt);
    if (message == "guardian-profiles-sync" && onSync) onSync();
    done(Bytes{});  // an empty reply still counts as an answer
  }
  std::size_t count(std::string_view m) const { return static_cast<std::size_t>(std::ranges::count(messages, m)); }

  std::atomic<bool> up = true;
  std::mutex mutex;
  std::vector<std::string> messages;
  std::function<void()> onSync;
};

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.based);
    svc.service.setCatalogue(std::nullopt);
    auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>(platform::testing::MemoryBundleInfo(
        {{"BrandID", "orvalis"},
         {"BrandDisplayName", "Orvalis"},
         {"BrandAppGroup", "group.test.profiles"},
         {"BrandTunnelBundleID", "t"},
         {"BrandKeychainGroup", "k"},
         {"BrandCashierKey", "app-key"},
         {"SarnProfileSigningKey", svc.key.publicKeyHex()}}));
    runtime = std::make_shared<kit::BrandRuntime>(bundle,
                                                  std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
    kit::BrandRuntime::install(runtime);
  }
  void TearDown() override { kit::BrandRuntime::install(nullptr); }

  GuardianProfileServices services(const kit::Localizer* texts = nullptr) {
    return {.tunnel = tunnel, .queue = [](std::function<void()> f) { f(); }, .main = &main, .texts = texts};
  }
  // Runs one switch to its end; its text.
  std::optional<std::string> flip(const std::string& id, bool on) {
    LiveGuardianProfileSource source(services());
    std::optional<std::optional<std::string>> result;
    source.setEnabled(id, on, [&](std::optional<std::string> t) { result = std::move(t); });
    main.drain();
    EXPECT_TRUE(result) << "the switch finished";
    return result ? *result : std::nullopt;
  }
  std::size_t bodyRequests(std::string_view id) const { return svc.service.count("/sarnshield/v1/profiles/" + std::string(id)); }
  void putGeoMap() {
    Store::directory(true);
    std::ofstream(dir.path() / "guardian-profiles" / "geo.plain") << "SSGEO1 test map";
  }
  void offer(const std::string& id, scoring::ProfileBody body = {.bytes = "a.example\n"}) {
    svc.service.setProfile(id, std::move(body));
  }

  Service& svc = scoring();
  platform::testing::TempDir dir{"sarn-profiles"};
  std::shared_ptr<kit::BrandRuntime> runtime;
  ManualMainQueue main;
  std::shared_ptr<TunnelStub> tunnel = std::make_shared<TunnelStub>();
};

inline kit::Localizer englishTexts() { return kit::Localizer("/nonexistent-strings", {"en"}); }

inline GuardianProfile profile(std::string id, std::string name, std::string kind = "domains", std::int64_t entries = 0) {
  GuardianProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.entries = entries;
  return p;
}

}  // namespace sarn::app::testing
