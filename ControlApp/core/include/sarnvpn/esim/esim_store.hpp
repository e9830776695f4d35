// ESimStore: the shop's one observable model on the main queue: the catalogue (shown at once from
// the last copy on disk, refreshed at most every ten minutes), the trip collections, the device's
// eSIMs and the destinations fetched with their plans. Requests run on the blocking queue and come
// back through a hop, so a store that goes away drops their answers.
#pragma once

#include <sarnvpn/esim/esim_api.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

class DisplayNameOrder;

class ESimStore {
 public:
  static constexpr std::string_view kCatalogFile = "esim-catalog.json";
  static constexpr std::size_t kMaxCatalogBytes = 8u << 20;
  static constexpr std::chrono::seconds kFreshFor{600};
  static constexpr std::string_view kOwnedKey = "esimOwned";

  struct Parts {
    ESimAPI api;
    ESimTexts texts;
    MainQueue& main;
    BlockingQueue worker;
    std::function<std::string()> deviceID;  // called on the worker
    std::shared_ptr<kit::SharedDefaults> defaults;  // "esimOwned"; null: not kept
    std::optional<std::filesystem::path> cacheDirectory;  // the catalogue file's folder; none: no file
  };

  explicit ESimStore(Parts parts);
  ~ESimStore();
  ESimStore(const ESimStore&) = delete;
  ESimStore& operator=(const ESimStore&) = delete;

  // ${XDG_CACHE_HOME:-$HOME/.cache}/<appID>; none without either or for an id that is no plain name.
  static std::optional<std::filesystem::path> cacheDirectory(const kit::BrandRuntime::Environment& environment,
                                                             std::string_view appID);

  const ESimAPI& api() const { return parts_.api; }
  const ESimTexts& texts() const { return parts_.texts; }
  MainQueue& main() const { return parts_.main; }
  const BlockingQueue& worker() const { return parts_.worker; }
  // Emitted after every change of a published field, whether or not its value differs.
  Signal& changed() { return changed_; }

  const std::vector<Destination>& countries() const { return countries_; }
  const std::vector<Destination>& regions() const { return regions_; }
  const std::vector<ESimCollection>& collections() const { return collections_; }
  bool catalogLoading() const { return catalogLoading_; }
  const std::optional<std::string>& catalogError() const { return catalogError_; }
  const std::vector<ESim>& sims() const { return sims_; }
  bool simsLoading() const { return simsLoading_; }
  bool simsLoaded() const { return simsLoaded_; }
  const std::optional<std::string>& simsError() const { return simsError_; }
  std::optional<MainQueue::Clock::time_point> catalogFetched() const { return catalogFetched_; }
  // Counts every catalogue applied, so views rebuild what they derive from it once per catalogue.
  std::uint64_t catalogGeneration() const { return catalogGeneration_; }

  std::vector<Destination> globalDestinations() const;
  std::vector<Destination> regionalDestinations() const;

  // Requests the catalogue unless one is in flight or a fresh one is held (and not forced).
  void loadCatalog(bool force);
  void loadCollections();
  void loadSims();
  // The destination with its plans: from memory unless `refresh`, else from the service.
  void destination(std::string id, bool refresh, std::function<void(Outcome<Destination>)> done);
  std::optional<Destination> cachedDestination(std::string_view id) const;
  // Moves the eSIMs of another device's access code here; on success the list is reloaded even when
  // whoever asked has gone. `done` runs on the main queue while the store lives.
  void claim(std::string code, std::function<void(Outcome<std::int64_t>)> done);
  // This device's access code, fetched afresh on each call.
  void accessCode(std::function<void(Outcome<std::string>)> done);

  // `countries` ordered by display name in the user's locale, stable for equal names.
  void sortByName(std::vector<Destination>& list) const;
  // Whether a and b compare by the locale's collation as a before b.
  bool nameLess(std::string_view a, std::string_view b) const;

 private:
  void readCachedCatalog();
  void apply(Catalog catalog);

  Parts parts_;
  std::unique_ptr<DisplayNameOrder> order_;
  MainHop hop_;
  Signal changed_;
  std::vector<Destination> countries_;
  std::vector<Destination> regions_;
  std::vector<ESimCollection> collections_;
  bool catalogLoading_ = false;
  std::optional<std::string> catalogError_;
  std::vector<ESim> sims_;
  bool simsLoading_ = false;
  bool simsLoaded_ = false;
  std::optional<std::string> simsError_;
  std::map<std::string, Destination, std::less<>> details_;
  std::optional<MainQueue::Clock::time_point> catalogFetched_;
  std::uint64_t catalogGeneration_ = 0;
};

}  // namespace sarn::app::esim
