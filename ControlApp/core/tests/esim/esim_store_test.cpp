// The eSIM store against the local eSIM service on manual time: the in-flight guard, freshness on
// the queue's clock, the order of a success, failures that leave lists, time and file alone, the
// details cache, the catalogue file (raw body, private, bad files ignored) and "esimOwned".
#include "esim_store_fixture.hpp"

#include <platform/shared_file.hpp>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

namespace sarn::app::esim::testing {
namespace {

using namespace std::chrono_literals;

TEST(ESimStore, FreshnessAndInFlightGuard) {
  StoreRig rig;
  auto& store = rig.store();
  EXPECT_TRUE(store.countries().empty());
  store.loadCatalog(false);
  EXPECT_TRUE(store.catalogLoading());
  store.loadCatalog(false);  // returns at once while the first runs
  rig.settle();
  // One request after two calls: the second was dropped, not queued behind the first.
  EXPECT_EQ(rig.requests("/v1/destinations"), 1u);
  EXPECT_FALSE(store.catalogLoading());
  EXPECT_EQ(store.countries().size(), 5u);
  // Manual time moves only through advance(), so exact equality holds.
  EXPECT_EQ(store.catalogFetched(), rig.main.now());

  // The limit is 600 s, inclusive. At 599 s the count stays 1, at 600 s it becomes 2, a forced
  // load after 1 s makes it 3, and an unforced one straight after that adds nothing.
  struct Step {
    std::chrono::seconds after;  // since the last success
    bool force;
    std::size_t requests;        // in all, afterwards
  } steps[] = {{599s, false, 1}, {600s, false, 2}, {1s, true, 3}, {0s, false, 3}};
  auto last = *store.catalogFetched();
  for (const auto& s : steps) {
    // Moves the clock to a point measured from the last success, not from the previous step. The
    // 599 s step sends no request, so the 600 s step advances by only 1 s.
    rig.main.advance(last + s.after - rig.main.now());
    store.loadCatalog(s.force);
    rig.settle();
    EXPECT_EQ(rig.requests("/v1/destinations"), s.requests) << s.after.count() << " s, force " << s.force;
    // Read again because a step that sent a request has moved the time of the last success.
    last = *store.catalogFetched();
  }
}

TEST(ESimStore, FailureKeepsListsTimeAndFileThenAsksAgain) {
  StoreRig rig;
  auto& store = rig.store();
  store.loadCatalog(false);
  rig.settle();
  const auto fetched = store.catalogFetched();
  // A copy, not a reference into the store, so the later comparison is with the old list.
  const auto countries = store.countries();
  std::ifstream in(rig.cacheFile(), std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  // Without this, a file that was never written would pass the comparison below as empty against
  // empty.
  ASSERT_FALSE(before.empty());

  rig.service.script("/v1/destinations", Reply::json({{"detail", "catalogue is resting"}}, 503));
  // Moves the clock so that a failure that stored its own time would show up as a different
  // catalogFetched().
  rig.main.advance(1s);
  store.loadCatalog(true);
  rig.settle();
  ASSERT_TRUE(store.catalogError());
  // The expected text is built without the reply's detail, so "catalogue is resting" does not
  // reach the user for a 503.
  EXPECT_EQ(*store.catalogError(), store.texts().userMessage(Failure::http(503, "")));
  EXPECT_EQ(store.countries(), countries);
  EXPECT_EQ(store.catalogFetched(), fetched);
  std::ifstream again(rig.cacheFile(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);

  // Seconds after a success, a failed catalogue is asked for again; the success clears the text.
  rig.main.advance(1s);
  // Only 2 s have passed since the success, far less than 600 s, so it is the earlier failure that
  // lets this unforced load through. The scripted reply served one request, and this one gets the
  // service's usual catalogue.
  store.loadCatalog(false);
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/destinations"), 3u);
  EXPECT_FALSE(store.catalogError());
}

TEST(ESimStore, SuccessNotifiesInOrderAndWritesTheRawBody) {
  StoreRig rig;
  auto& store = rig.store();
  // Spaces and key order that a re-encoding would lose.
  const std::string raw = "{ \"regions\": [],  \"popular\": [" + entry("FR", "country", "France").dump() +
                          "], \"countries\": [" + entry("FR", "country", "France").dump() + "] }";
  rig.service.script("/v1/destinations", Reply{200, raw});
  // Recording both values at each notification shows what a listener could see at that moment, not
  // just the final state.
  std::vector<std::pair<bool, bool>> seen;  // (loading, has countries) at each change
  auto sub = store.changed().connect([&] { seen.emplace_back(store.catalogLoading(), !store.countries().empty()); });
  store.loadCatalog(false);
  rig.settle();
  // Exactly two notifications. At the second one the loading flag is already down and the list
  // already filled, so a listener never sees a finished load with no countries.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  std::ifstream in(rig.cacheFile(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), raw);
  struct stat file{}, folder{};
  ASSERT_EQ(::stat(rig.cacheFile().c_str(), &file), 0);
  ASSERT_EQ(::stat(rig.cacheFile().parent_path().c_str(), &folder), 0);
  // Catalogue file and folder are open to the owner only, whatever the umask would have allowed.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A cached catalogue fills the lists at start but carries no fetch time, so the first unforced
// load still goes to the service.
TEST(ESimStore, StartsFromTheCachedCatalogueButCountsItStale) {
  StoreRig first;
  first.store().loadCatalog(false);
  first.settle();
  StoreRig rig;
  std::filesystem::create_directories(rig.cacheFile().parent_path());
  // create_directories leaves the mode to the umask. This sets 0700, the mode the store gives a
  // folder of its own.
  std::filesystem::permissions(rig.cacheFile().parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::copy_file(first.cacheFile(), rig.cacheFile());
  // The store is first made here, after the copy, so the file is there when it starts.
  auto& store = rig.store();
  EXPECT_EQ(ids(store.countries()), ids(first.store().countries()));
  EXPECT_EQ(store.regions().size(), 3u);
  EXPECT_FALSE(store.catalogFetched());
  EXPECT_FALSE(store.catalogError());
  store.loadCatalog(false);
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/destinations"), 1u);
}

// Each case puts something unusable at the cache path before the store exists. The store must
// start empty, report no error and leave the thing where it was.
TEST(ESimStore, BadCacheFilesAreIgnoredAndKept) {
  const std::string valid = catalogue(json::array({entry("FR", "country", "France")})).dump();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"corrupt", [](const auto& p) { std::ofstream(p) << "{\"countries\": [tru"; }},
      {"not a catalogue", [](const auto& p) { std::ofstream(p) << "[1, 2, 3]"; }},
      {"50 MiB", [&](const auto& p) {
         // A valid catalogue followed by 50 × 1,048,576 = 52,428,800 spaces. Trailing white space
         // is legal JSON, so size is the only reason to turn this file down.
         std::ofstream out(p);
         out << valid;
         out << std::string(50u << 20, ' ');
       }},
      {"a symlink", [&](const auto& p) {
         // The target holds a valid catalogue, so France would appear in the list if the link were
         // followed.
         std::ofstream(p.parent_path() / "elsewhere.json") << valid;
         std::filesystem::create_symlink(p.parent_path() / "elsewhere.json", p);
       }},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    StoreRig rig;
    std::filesystem::create_directories(rig.cacheFile().parent_path());
    std::filesystem::permissions(rig.cacheFile().parent_path(), std::filesystem::perms::owner_all);
    c.make(rig.cacheFile());
    // is_regular_file and file_size follow links, so the symlink case records its target's size.
    // The folder case records 0 and skips the size check below.
    const auto size = std::filesystem::is_regular_file(rig.cacheFile()) ? std::filesystem::file_size(rig.cacheFile()) : 0;
    auto& store = rig.store();
    EXPECT_TRUE(store.countries().empty()) << c.what;
    EXPECT_FALSE(store.catalogError()) << c.what;
    // symlink_status looks at the link itself, so this notices a link that was removed or replaced
    // by nothing even though its target is still there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(rig.cacheFile()))) << c.what;
    if (size) {
      EXPECT_EQ(std::filesystem::file_size(rig.cacheFile()), size) << c.what;
    }
  }
}

TEST(ESimStore, CountriesSortByTheLocaleStably) {
  // English: equal names keep the reply's order (GB before UK, both "United Kingdom").
  StoreRig en;
  en.store().loadCatalog(false);
  en.settle();
  EXPECT_EQ(ids(en.store().countries()), (std::vector<std::string>{"CW", "DE", "GB", "UK", "US"}));

  // German: Österreich between Niederlande and Polen, not after Zypern as by code points.
  StoreRig de(true);
  // The entries carry English names, yet the German ones are expected: the name comes from the
  // code and the locale, and sorting uses that name. By the English names the order would be AT,
  // CY, NL, PL; here it is NL, AT, PL, CY.
  de.service.script("/v1/destinations",
                    Reply::json(catalogue(json::array({entry("CY", "country", "Cyprus"), entry("PL", "country", "Poland"),
                                                       entry("AT", "country", "Austria"), entry("NL", "country", "Netherlands")}))));
  de.store().loadCatalog(false);
  de.settle();
  std::vector<std::string> names;
  for (const auto& d : de.store().countries()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Niederlande", "Österreich", "Polen", "Zypern"}));
}

TEST(ESimStore, GlobalAndRegionalPartitionTheRegions) {
  StoreRig rig;
  rig.service.script("/v1/destinations",
                     Reply::json(catalogue(json::array({entry("FR", "country", "France")}),
                                           json::array({entry("europe", "region", "Europe"), entry("world", "region", "World"),
                                                        entry("World", "region", "World"), entry("planet", "global", "Planet"),
                                                        entry("global", "region", "Global")}))));
  rig.store().loadCatalog(false);
  rig.settle();
  // A region is global by its kind ("planet") or by its exact id ("world", "global"), even when
  // its kind is "region". The reply's order is kept.
  EXPECT_EQ(ids(rig.store().globalDestinations()), (std::vector<std::string>{"world", "planet", "global"}));
  // The rest, so each of the five regions lands in one list only. "World" stays here because ids
  // are compared with case.
  EXPECT_EQ(ids(rig.store().regionalDestinations()), (std::vector<std::string>{"europe", "World"}));
}

TEST(ESimStore, DestinationsAndTheirPrecedence) {
  StoreRig rig;
  auto& store = rig.store();
  store.loadCatalog(false);
  rig.settle();
  // Asks for one destination and settles, so the callback has run by the time the result is read.
  // If it never ran, the EXPECT fails and value_or hands back a failure instead of reading an
  // empty optional.
  auto fetch = [&](const std::string& id, bool refresh) {
    std::optional<Outcome<Destination>> got;
    store.destination(id, refresh, [&](Outcome<Destination> o) { got = std::move(o); });
    rig.settle();
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(Failure::offline());
  };
  // Known from the catalogue only (plans absent): asked for.
  EXPECT_FALSE(store.cachedDestination("US")->plans);
  EXPECT_EQ(std::get<Destination>(fetch("US", false)).plans->size(), 4u);
  EXPECT_EQ(rig.requests("/v1/destinations/US"), 1u);
  EXPECT_EQ(store.cachedDestination("US")->plans->size(), 4u);  // the details entry comes first
  // An empty plan list counts as present.
  EXPECT_TRUE(std::get<Destination>(fetch("UK", false)).plans->empty());
  EXPECT_TRUE(std::get<Destination>(fetch("UK", false)).plans->empty());
  // Still one request after two fetches: the second was answered from the details, although their
  // plan list is empty.
  EXPECT_EQ(rig.requests("/v1/destinations/UK"), 1u);
  (void)fetch("UK", true);
  EXPECT_EQ(rig.requests("/v1/destinations/UK"), 2u);
  // A failure reaches the caller and leaves the details alone.
  rig.service.script("/v1/destinations/US", Reply::json({{"detail", "gone"}}, 404));
  // The scripted 404 is reached only because refresh is true; the details fetched above would
  // otherwise answer.
  EXPECT_TRUE(std::holds_alternative<Failure>(fetch("US", true)));
  EXPECT_EQ(store.cachedDestination("US")->plans->size(), 4u);
  // Regions are searched after every country; unknown ids give none.
  EXPECT_EQ(store.cachedDestination("global")->kind, Destination::Kind::global);
  // Ids are matched with case: "US" is known, "us" is not.
  EXPECT_FALSE(store.cachedDestination("us"));
  EXPECT_FALSE(store.cachedDestination("atlantis"));
}

TEST(ESimStore, CollectionsFailSilently) {
  StoreRig rig;
  auto& store = rig.store();
  store.loadCollections();
  rig.settle();
  ASSERT_EQ(store.collections().size(), 2u);
  int changes = 0;
  // Connected after the first load, so only the failing one is counted.
  auto sub = store.changed().connect([&] { ++changes; });
  rig.service.script("/v1/collections", Reply::json({{"detail", "no"}}, 500));
  store.loadCollections();
  rig.settle();
  EXPECT_EQ(store.collections().size(), 2u);
  // The failed load notifies once, and the two collections from before stay.
  EXPECT_EQ(changes, 1);
}

TEST(ESimStore, SimsAndTheOwnedFlag) {
  StoreRig rig;
  auto& store = rig.store();
  auto& defaults = rig.defaults;
  // requests() compares whole targets, so this also checks that the device id and the usage flag
  // are sent. Scripts are set by the bare path.
  const std::string path = "/v1/esims?device_id=0123456789abcdef0123456789abcdef&usage=true";
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array()}}));
  store.loadSims();
  store.loadSims();  // in flight: returns at once
  rig.settle();
  EXPECT_EQ(rig.requests(path), 1u);
  EXPECT_TRUE(store.simsLoaded());
  EXPECT_FALSE(store.simsError());
  EXPECT_TRUE(store.sims().empty());
  EXPECT_FALSE(defaults->objectForKey("esimOwned"));  // an empty list leaves it untouched

  // The scripted empty list has been used up, so this load gets the service's own three SIMs and
  // sets the flag.
  store.loadSims();
  rig.settle();
  EXPECT_EQ(store.sims().size(), 3u);
  EXPECT_TRUE(defaults->boolForKey("esimOwned"));

  rig.service.script("/v1/esims", Reply::json({{"esims", json::array()}}));
  store.loadSims();
  rig.settle();
  EXPECT_TRUE(store.sims().empty());
  EXPECT_TRUE(defaults->boolForKey("esimOwned"));  // never cleared

  // Brings the three SIMs back, so that the failure below has a list it could lose.
  store.loadSims();
  rig.settle();
  rig.service.script("/v1/esims", Reply::json({{"error", "device is blocked"}}, 403));
  store.loadSims();
  rig.settle();
  EXPECT_EQ(store.sims().size(), 3u);
  // Here the reply's own error text reaches the user, with a capital and a full stop added.
  EXPECT_EQ(store.simsError(), "Device is blocked.");
  // A failed load does not undo the earlier successful one: the list still counts as loaded.
  EXPECT_TRUE(store.simsLoaded());
  EXPECT_FALSE(store.simsLoading());
}

TEST(ESimStore, CacheFolder) {
  // An absolute XDG_CACHE_HOME wins; a relative or missing one falls back to .cache under HOME,
  // and with neither there is no folder. The app name must be a single plain path component, so
  // "a/b" and ".." give none.
  struct Case {
    std::optional<std::string> cache, home;
    const char* app;
    std::optional<std::string> want;
  } cases[] = {
      {"/c", "/h", "com.x", "/c/com.x"},
      {"relative", "/h", "com.x", "/h/.cache/com.x"},
      {std::nullopt, "/h", "com.x", "/h/.cache/com.x"},
      {std::nullopt, std::nullopt, "com.x", std::nullopt},
      {"/c", "/h", "a/b", std::nullopt},
      {"/c", "/h", "..", std::nullopt},
  };
  for (const auto& c : cases) {
    // The environment is passed in as a function, so the cases leave the process's real variables
    // alone.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "XDG_CACHE_HOME" ? c.cache : name == "HOME" ? c.home : std::nullopt;
    };
    const auto got = ESimStore::cacheDirectory(env, c.app);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want) << c.app << " " << c.cache.value_or("-");
  }
}

TEST(ESimStore, NoHalfFileIsEverRead) {
  StoreRig rig;
  auto& store = rig.store();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // Reads the file over and over on its own thread while the loads below replace it, so reads can
  // fall in the middle of a write.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(rig.cacheFile(), std::ios::binary);
      // Before the first write there is no file yet; such passes are not counted as reads.
      if (!in) continue;
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      ++reads;
      // An empty or cut-off file is not valid JSON, so either would be counted as bad.
      if (!json::accept(bytes)) ++bad;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Forced, because the clock stands still here: unforced, only the first of the 1000 loads
    // would send a request and write.
    store.loadCatalog(true);
    rig.settle();
  }
  // The reader must be stopped and joined before its counters are checked and before the rig with
  // its folder goes away.
  done = true;
  reader.join();
  EXPECT_EQ(rig.requests("/v1/destinations"), 1000u);
  // Keeps the test from passing on a reader that never saw the file.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace sarn::app::esim::testing
