// The protect lists read what the kit's profile store wrote: bodies it fetched from the local
// scoring service with real signatures and a custom list it made, for identifiers in many scripts.
#include <FilterExtension/protect_lists.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace sarn::filter {
namespace {

using Store = kit::GuardianProfileStore;

// Follows the lists from end to end: the service signs and serves them, the store fetches them
// into the shared directory, and the filter builds its matcher from that directory and the same
// defaults. The base address, the brand and the service's contents must be in place before the
// first fetch.
TEST(ProtectListsFromTheKit, EveryBodyTheKitWroteIsAListOfTheFilter) {
  const auto key = scoring::SigningKey::generate();
  scoring::Options options;
  options.signingKey = key;
  scoring::ScoringService service(options);
  ASSERT_TRUE(kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", service.port()));
  platform::testing::TempDir shared("sarn-kit-lists");
  // The bundle carries the public half of the key the service signs with, so the fetched bodies
  // can pass the signature check.
  auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
      {"BrandID", "orvalis"}, {"BrandAppGroup", "group.test.orvalis"}, {"SarnProfileSigningKey", key.publicKeyHex()}});
  auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::testing::FixedSharedDirectory>(shared.path()));
  kit::BrandRuntime::install(brand);
  // The installed brand is global. A destructor clears it even when a failing ASSERT returns from
  // the test early.
  struct Uninstall {
    ~Uninstall() { kit::BrandRuntime::install(nullptr); }
  } uninstall;

  struct List {
    std::string id;
    std::string name;
    std::string kind;
    std::string body;
    std::string host;  // a name or an address the list holds
  };
  const std::vector<List> lists = {
      {"ads", "Ads", "domains", "ads.example\n", "x.ads.example"},
      {"region:\u00dcber", "\u00dcber", "domains", "ueber.example\n", "ueber.example"},
      {"liste-\u00e4", "Liste", "domains", "liste.example\nzwei.example\n", "zwei.example"},
      {"\u0441\u043f\u0438\u0441\u043e\u043a:\u0440\u0444", "RF", "domains", "xn--e1afmkfd.xn--p1ai\n", "xn--e1afmkfd.xn--p1ai"},
      {"\u5e83\u544a", "CJK", "domains", "cjk.example\n", "cjk.example"},
      {"ads:\U0001F600", "Smile", "domains", "smile.example\n", "smile.example"},
      {"cafe\u0301", "Accent", "domains", "accent.example\n", "accent.example"},
      {"netze:\u00fc6", "Netze", "ranges", "2001:db8:77::/48\n", "2001:db8:77::5"},
  };
  nlohmann::json catalogue{{"profiles", nlohmann::json::array()}};
  std::set<std::string> enabled;
  for (const auto& l : lists) {
    catalogue["profiles"].push_back({{"id", l.id}, {"name", l.name}, {"kind", l.kind}});
    // "ads" is served as plain bytes and the others gzipped, so both forms pass through the fetch.
    service.setProfile(l.id, scoring::ProfileBody{.bytes = l.id == "ads" ? l.body : scoring::gzip(l.body)});
    enabled.insert(l.id);
  }
  service.setCatalogue(catalogue);
  const auto session = platform::HttpSession::direct();
  ASSERT_TRUE(Store::fetchCatalogue(session));
  // An empty optional means the fetch reported no error.
  for (const auto& l : lists) ASSERT_EQ(Store::fetchBody(l.id, session, true), std::nullopt) << l.id;
  Store::setEnabled(enabled);
  // This list's id is not in the set given to setEnabled, yet the filter is expected to load it.
  const auto mine = Store::addCustom("Meine", Store::parseCustom("b\u00fccher.example\nmine.example")).value();

  const auto built = ProtectLists::build(ProtectLists::sourceOf(brand->defaults().get(), shared.path()));
  std::map<std::string, std::pair<std::string, std::int64_t>> found;
  for (const auto& l : built.lists()) found[l.id] = {l.name, l.entries};
  // Must come before the lookups below, since operator[] adds an empty pair for a missing id and
  // would change the size.
  EXPECT_EQ(found.size(), lists.size() + 1) << "every enabled list, none missing";
  for (const auto& l : lists) {
    SCOPED_TRACE(l.id);
    // Counts line ends, so each body needs one after its last entry:
    // "liste.example\nzwei.example\n" gives 2.
    const auto entries = static_cast<std::int64_t>(std::count(l.body.begin(), l.body.end(), '\n'));
    EXPECT_EQ(found[l.id], std::make_pair(l.name, entries));
    EXPECT_TRUE(std::filesystem::exists(shared.path() / "guardian-profiles" / Store::fileName(l.id)));
    const bool address = l.kind == "ranges";
    // A range is probed with the literal as both host and address. For a domain list the address
    // lies in none of the lists, so only the name can produce the match.
    EXPECT_EQ(built.match(l.host, address ? l.host : "192.0.2.1"), l.name);
  }
  EXPECT_EQ(found[mine.id], std::make_pair(std::string("Meine"), std::int64_t{2}));
  EXPECT_EQ(built.match("www.xn--bcher-kva.example", "192.0.2.1"), "Meine") << "the pasted name in its ASCII form";
  // The colon in the id becomes an underscore in the file name, while the letter beyond ASCII
  // stays.
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "guardian-profiles" / "region_\u00dcber.body"));
}

}  // namespace
}  // namespace sarn::filter
