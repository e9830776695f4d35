// ESimMarketModel: the eSIM market page's state and what it derives from the store: the search
// (instant local matches, then a server search once typing pauses), the category and continent
// filter, the user's own country and the letter sections of the local list. Main queue only.
#pragma once

#include <sarnvpn/esim/continent.hpp>
#include <sarnvpn/esim/esim_store.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app::esim {

enum class ESimCategory { local, regional, global };
std::string_view rawValue(ESimCategory category);
std::string_view title(ESimCategory category);  // English: "Local", "Regional", "Global"

struct ESimContinentFilter {
  bool near = false;                                   // true: near the user
  Continent::Value continent = Continent::europe;      // when not near
  static ESimContinentFilter nearMe() { return {true, Continent::europe}; }
  static ESimContinentFilter of(Continent::Value c) { return {false, c}; }
  friend bool operator==(const ESimContinentFilter& a, const ESimContinentFilter& b) {
    return a.near == b.near && (a.near || a.continent == b.continent);
  }
};

// The symbol and tint of a region's tile, by its slug compared exactly; no tint: the brand's colour.
struct ESimRegionTile {
  static std::string_view symbol(std::string_view slug);
  static std::optional<std::array<int, 3>> tint(std::string_view slug);
};

// Destinations under the upper-cased first character of their name, in list order; keys in the
// order first seen.
std::vector<std::pair<std::string, std::vector<Destination>>> destinationLetterGroups(const std::vector<Destination>& list);

// The region of a locale id ("de_DE" -> "DE"); none for "C", "POSIX", "root" or a locale without one.
std::optional<std::string> localeRegion(std::string_view locale);

class ESimMarketModel {
 public:
  static constexpr std::chrono::milliseconds kSearchPause{300};

  struct Parts {
    ESimStore& store;
    std::optional<std::string> region;  // the locale's region; none: no home country
    // An analytics event ("search") with its properties; may be empty.
    std::function<void(std::string name, nlohmann::json props)> track;
  };

  explicit ESimMarketModel(Parts parts);
  ~ESimMarketModel();
  ESimMarketModel(const ESimMarketModel&) = delete;
  ESimMarketModel& operator=(const ESimMarketModel&) = delete;

  Signal& changed() { return changed_; }
  ESimStore& store() { return parts_.store; }

  const std::string& query() const { return query_; }
  // The search field's text as typed: starts a new search run (the running one is cancelled).
  void setQuery(std::string query);
  void clearQuery() { setQuery({}); }
  const std::vector<Destination>& results() const { return results_; }
  bool searching() const { return searching_; }
  ESimCategory category() const { return category_; }
  void setCategory(ESimCategory category);
  const std::optional<ESimContinentFilter>& filter() const { return filter_; }
  void setFilter(std::optional<ESimContinentFilter> filter);
  // A chip's tap: selects its filter, or clears it when it was already selected.
  void toggleFilter(ESimContinentFilter chip);

  // The page came on screen: catalogue (unforced), collections, and a search run for the query.
  void appeared();
  // The page left the screen: the search run stops.
  void disappeared();
  // Reload: catalogue forced, then collections.
  void refresh();
  void retryCatalog() { parts_.store.loadCatalog(true); }

  static std::string trimmed(std::string_view text);  // spaces and tabs off both ends
  bool isSearching() const { return !trimmed(query_).empty(); }
  std::vector<Destination> localMatches() const;
  // `results` when there are any, else the local matches.
  std::vector<Destination> shownResults() const;
  std::vector<ESimCategory> categoryItems() const;
  std::optional<Destination> homeCountry() const;
  std::vector<Destination> filteredCountries() const;
  // The letter sections of the filtered countries, keys in the locale's order.
  std::vector<std::pair<std::string, std::vector<Destination>>> letterSections() const;
  // The store's copy of a destination when it has one, else `d`.
  Destination preferredCopy(const Destination& d) const;

 private:
  struct Folded {
    std::string name, englishName, id;
  };
  void refold();
  void startSearch();
  void cancelSearch();

  Parts parts_;
  Signal changed_;
  Signal::Subscription storeSub_;
  std::string query_;
  std::vector<Destination> results_;
  bool searching_ = false;
  ESimCategory category_ = ESimCategory::local;
  std::optional<ESimContinentFilter> filter_;
  std::optional<MainQueue::TimerId> timer_;
  std::uint64_t generation_ = 0;  // a run's answer applies only while it is the newest
  std::uint64_t folded_ = ~std::uint64_t{0};  // the catalogue generation `folds_` holds
  std::vector<Folded> folds_;  // countries then regions, lower-cased once per catalogue
  MainHop hop_;
};

}  // namespace sarn::app::esim
