/*
 * Backs the destination market: it sorts the store's catalog by category, continent and first
 * letter, and searches it. A query is matched against the local catalog at once and, from two
 * characters on, also sent to the service after a pause. Service results are shown when there are
 * any, local matches otherwise. Each cancel raises generation_, so the answer to an older query is
 * not taken over. Changes in the store are passed on to this model's own observers.
 */
#include <sarnvpn/esim/esim_market_model.hpp>

#include "text_case.hpp"

#include <nlohmann/json.hpp>

#include <unicode/locid.h>

#include <algorithm>
#include <set>

namespace sarn::app::esim {

std::string_view rawValue(ESimCategory category) {
  switch (category) {
    case ESimCategory::local: return "local";
    case ESimCategory::regional: return "regional";
    case ESimCategory::global: return "global";
  }
  return "local";
}

std::string_view title(ESimCategory category) {
  switch (category) {
    case ESimCategory::local: return "Local";
    case ESimCategory::regional: return "Regional";
    case ESimCategory::global: return "Global";
  }
  return "Local";
}

std::string_view ESimRegionTile::symbol(std::string_view slug) {
  if (slug == "asia" || slug == "oceania") return "globe.asia.australia.fill";
  if (slug == "north-america" || slug == "latam" || slug == "caribbean") return "globe.americas.fill";
  if (slug == "middle-east") return "globe.central.south.asia.fill";
  if (slug == "global" || slug == "world") return "globe";
  // Europe and Africa need no case of their own: they land here together with unknown slugs.
  return "globe.europe.africa.fill";
}

// Slugs may share a symbol and still differ in colour, as caribbean and latam do. An unknown slug
// has no colour, so the caller must handle the empty case.
std::optional<std::array<int, 3>> ESimRegionTile::tint(std::string_view slug) {
  using RGB = std::array<int, 3>;
  if (slug == "europe" || slug == "eu-plus-uk") return RGB{64, 120, 220};
  if (slug == "asia") return RGB{226, 120, 40};
  if (slug == "oceania") return RGB{24, 160, 170};
  if (slug == "africa" || slug == "africa-safari") return RGB{52, 160, 90};
  if (slug == "north-america" || slug == "latam") return RGB{150, 90, 210};
  if (slug == "caribbean") return RGB{20, 150, 200};
  if (slug == "middle-east") return RGB{200, 150, 30};
  return std::nullopt;
}

// Groups stand in the order their letter first appears, and entries keep their input order. Chad,
// Austria, Cuba gives C with Chad and Cuba, then A with Austria.
std::vector<std::pair<std::string, std::vector<Destination>>> destinationLetterGroups(const std::vector<Destination>& list) {
  std::vector<std::pair<std::string, std::vector<Destination>>> groups;
  for (const auto& d : list) {
    std::string key = textcase::upper(firstCharacters(d.name, 1));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(key), {}});
    it->second.push_back(d);
  }
  return groups;
}

std::optional<std::string> localeRegion(std::string_view locale) {
  // Drops the encoding and modifier: "de_AT.UTF-8@euro" becomes "de_AT" and yields AT, while
  // "C.UTF-8" becomes "C" and yields nothing.
  const std::string id(locale.substr(0, locale.find_first_of(".@")));
  if (id.empty() || id == "C" || id == "POSIX" || id == "root") return std::nullopt;
  const icu::Locale l(id.c_str());
  if (l.isBogus()) return std::nullopt;
  const std::string region = l.getCountry();
  // A locale with only a language, such as "de", names no region.
  if (region.empty()) return std::nullopt;
  return region;
}

ESimMarketModel::ESimMarketModel(Parts parts) : parts_(std::move(parts)), hop_(&parts_.store.main()) {
  storeSub_ = parts_.store.changed().connect([this] { changed_.notify(); });
}

ESimMarketModel::~ESimMarketModel() { cancelSearch(); }

std::string ESimMarketModel::trimmed(std::string_view text) {
  // Only spaces and tabs are cut; text made of nothing else becomes empty.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

void ESimMarketModel::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  startSearch();
  changed_.notify();
}

void ESimMarketModel::setCategory(ESimCategory category) {
  category_ = category;
  changed_.notify();
}

void ESimMarketModel::setFilter(std::optional<ESimContinentFilter> filter) {
  filter_ = filter;
  changed_.notify();
}

// Choosing the active chip again clears the filter.
void ESimMarketModel::toggleFilter(ESimContinentFilter chip) {
  setFilter(filter_ == chip ? std::nullopt : std::optional(chip));
}

void ESimMarketModel::appeared() {
  parts_.store.loadCatalog(false);
  parts_.store.loadCollections();
  // disappeared() cancels a pending search but keeps the query, so it is started again on return.
  startSearch();
}

void ESimMarketModel::disappeared() { cancelSearch(); }

void ESimMarketModel::refresh() {
  parts_.store.loadCatalog(true);
  parts_.store.loadCollections();
}

void ESimMarketModel::cancelSearch() {
  // The timer can be cancelled, but a request on the worker cannot; the raised number marks its
  // answer as outdated.
  ++generation_;
  if (timer_) parts_.store.main().cancel(*timer_);
  timer_.reset();
}

void ESimMarketModel::startSearch() {
  cancelSearch();
  std::string t = trimmed(query_);
  if (t.empty() || firstCharacters(t, 1) == t) {  // fewer than two characters: local matches only
    // Emptying the results makes shownResults() fall back to local matches. A longer query leaves
    // the earlier results in place until an answer replaces them.
    results_.clear();
    return;
  }
  const auto gen = generation_;
  timer_ = parts_.store.main().postAfter(kSearchPause, [this, gen, t = std::move(t)] {
    timer_.reset();
    if (gen != generation_) return;
    searching_ = true;
    changed_.notify();
    parts_.store.worker()([api = parts_.store.api(), post = hop_.poster(), gen, t, this] {
      auto outcome = api.search(t);
      post([this, gen, t, outcome = std::move(outcome)]() mutable {
        // Cleared for failed and outdated answers too, because cancelSearch() does not touch the
        // flag.
        searching_ = false;
        if (auto* got = std::get_if<std::vector<Destination>>(&outcome); got && gen == generation_) {
          // Counted before the list is moved away.
          const auto n = got->size();
          results_ = std::move(*got);
          if (parts_.track) parts_.track("search", {{"q", t}, {"n", n}});
        }
        changed_.notify();
      });
    });
  });
}

// Keeps lower-case copies so that names are not folded again on each keystroke; they are rebuilt
// only when the catalog generation changes. Countries come before regions, and localMatches()
// relies on that order.
void ESimMarketModel::refold() {
  if (folded_ == parts_.store.catalogGeneration()) return;
  folds_.clear();
  for (const auto* list : {&parts_.store.countries(), &parts_.store.regions()})
    for (const auto& d : *list) folds_.push_back({textcase::lower(d.name), textcase::lower(d.englishName), textcase::lower(d.id)});
  folded_ = parts_.store.catalogGeneration();
}

std::vector<Destination> ESimMarketModel::localMatches() const {
  const std::string q = textcase::lower(trimmed(query_));
  if (q.empty()) return {};
  const_cast<ESimMarketModel*>(this)->refold();
  std::vector<Destination> out;
  std::size_t i = 0;
  for (const auto* list : {&parts_.store.countries(), &parts_.store.regions()})
    for (const auto& d : *list) {
      // The index runs in step with both lists, so folds_ must hold one entry per destination in
      // the same order.
      const auto& f = folds_[i++];
      // Names match on any part, ids only as a whole: "us" finds Austria by name and the id US by
      // equality.
      if (f.name.find(q) != std::string::npos || f.englishName.find(q) != std::string::npos || f.id == q)
        out.push_back(d);
    }
  return out;
}

// A service answer with no hits also leads to local matches.
std::vector<Destination> ESimMarketModel::shownResults() const { return results_.empty() ? localMatches() : results_; }

std::vector<ESimCategory> ESimMarketModel::categoryItems() const {
  std::vector<ESimCategory> items{ESimCategory::local, ESimCategory::regional};
  if (!parts_.store.globalDestinations().empty()) items.push_back(ESimCategory::global);
  return items;
}

std::optional<Destination> ESimMarketModel::homeCountry() const {
  if (!parts_.region) return std::nullopt;
  for (const auto& d : parts_.store.countries())
    if (d.id == *parts_.region) return d;
  return std::nullopt;
}

std::vector<Destination> ESimMarketModel::filteredCountries() const {
  const auto& countries = parts_.store.countries();
  if (!filter_) return countries;
  std::vector<Destination> out;
  // A continent filter needs no home region. Continent::of() gives a set, so a country on two
  // continents appears under both.
  if (!filter_->near) {
    for (const auto& d : countries)
      if (Continent::of(d.id).contains(filter_->continent)) out.push_back(d);
    return out;
  }
  // Without a known region or continent "near" has no meaning, so the full list is returned
  // instead of an empty one.
  if (!parts_.region) return countries;
  const auto home = Continent::of(*parts_.region);
  if (home.empty()) return countries;
  for (const auto& d : countries) {
    // The home country shares its own continent and would match, so it is left out explicitly.
    if (d.id == *parts_.region) continue;
    const auto mine = Continent::of(d.id);
    if (std::any_of(mine.begin(), mine.end(), [&](Continent::Value c) { return home.contains(c); })) out.push_back(d);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<Destination>>> ESimMarketModel::letterSections() const {
  auto groups = destinationLetterGroups(filteredCountries());
  // Only the letters are sorted, by the store's name order; within a letter the catalog order
  // stays.
  std::stable_sort(groups.begin(), groups.end(),
                   [this](const auto& a, const auto& b) { return parts_.store.nameLess(a.first, b.first); });
  return groups;
}

// The store's cached copy is preferred, with the given one as fallback.
Destination ESimMarketModel::preferredCopy(const Destination& d) const {
  return parts_.store.cachedDestination(d.id).value_or(d);
}

}  // namespace sarn::app::esim
