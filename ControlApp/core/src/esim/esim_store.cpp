/*
 * Holds the eSIM data that the screens share: the catalogue, collections, owned eSIMs and
 * destination details. A request runs on the worker with copies of what it needs, then posts its
 * outcome through hop_, where the members are changed and watchers notified or the caller's
 * callback is run. Failed requests leave earlier data in place. The catalogue also has a copy on
 * disk, read at construction so that a list can be shown before the first reply.
 */
#include <sarnvpn/esim/esim_store.hpp>

#include "display_name_order.hpp"

#include <sarnvpn/settings/app_defaults.hpp>

#include <platform/shared_file.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace sarn::app::esim {

std::optional<std::filesystem::path> ESimStore::cacheDirectory(const kit::BrandRuntime::Environment& environment,
                                                               std::string_view appID) {
  return AppDefaults::userDirectory(environment, "XDG_CACHE_HOME", ".cache", appID);
}

ESimStore::ESimStore(Parts parts)
    : parts_(std::move(parts)),
      order_(std::make_unique<DisplayNameOrder>(parts_.texts.locale.formats.locale())),
      hop_(&parts_.main) {
  // Needs order_ to exist already, because applying the cached catalogue sorts the countries with
  // it.
  readCachedCatalog();
}

ESimStore::~ESimStore() = default;

void ESimStore::readCachedCatalog() {
  if (!parts_.cacheDirectory) return;
  const auto dir = platform::SharedFiles::openPrivate(*parts_.cacheDirectory);
  if (!dir) return;
  const auto read = dir.value->read(kCatalogFile, kMaxCatalogBytes);
  if (read.status != platform::FileRead::Status::ok) return;
  // With exceptions turned off, broken JSON gives a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(read.bytes, nullptr, false);
  auto catalog = Catalog::fromJSON(doc, parts_.texts.locale);
  if (!catalog) return;  // kept on disk: the next good reply replaces it
  // catalogFetched_ is left unset, so the cached catalogue is shown but does not count as fresh,
  // and the next loadCatalog still asks the service.
  apply(std::move(*catalog));
}

void ESimStore::sortByName(std::vector<Destination>& list) const {
  // Stable, so destinations whose names compare equal keep the order of the reply.
  std::stable_sort(list.begin(), list.end(),
                   [this](const Destination& a, const Destination& b) { return order_->less(a.name, b.name); });
}

bool ESimStore::nameLess(std::string_view a, std::string_view b) const { return order_->less(a, b); }

void ESimStore::apply(Catalog catalog) {
  countries_ = std::move(catalog.countries);
  sortByName(countries_);
  // Regions keep the order of the reply; countries alone are sorted by name.
  regions_ = std::move(catalog.regions);
  ++catalogGeneration_;
}

namespace {
// Either the kind or one of the two ids is enough. Both region lists use this one test, so a
// region appears in exactly one of them.
bool isGlobal(const Destination& d) { return d.kind == Destination::Kind::global || d.id == "global" || d.id == "world"; }
}  // namespace

std::vector<Destination> ESimStore::globalDestinations() const {
  std::vector<Destination> out;
  std::copy_if(regions_.begin(), regions_.end(), std::back_inserter(out), isGlobal);
  return out;
}

std::vector<Destination> ESimStore::regionalDestinations() const {
  std::vector<Destination> out;
  std::copy_if(regions_.begin(), regions_.end(), std::back_inserter(out), [](const Destination& d) { return !isGlobal(d); });
  return out;
}

void ESimStore::loadCatalog(bool force) {
  // Even a forced load joins the one under way instead of sending a second request.
  if (catalogLoading_) return;
  // Skips the request while the last good reply is younger than kFreshFor. A remembered error
  // cancels that, so after a failed refresh the next call tries again although the countries are
  // still there.
  if (!countries_.empty() && !force && !catalogError_ && catalogFetched_ &&
      parts_.main.now() - *catalogFetched_ < kFreshFor)
    return;
  catalogLoading_ = true;
  changed_.notify();
  parts_.worker([api = parts_.api, dir = parts_.cacheDirectory, post = hop_.poster(), this]() mutable {
    auto outcome = api.catalog();
    // Writing happens on the worker to keep file access off the main queue, and for good replies
    // alone, so an error never replaces the cached copy.
    if (const auto* got = std::get_if<ESimAPI::Catalogue>(&outcome); got && dir) {
      // The raw reply, replaced whole; a failed write leaves the older copy.
      if (auto files = platform::SharedFiles::openPrivate(*dir))
        (void)files.value->write(kCatalogFile, got->bytes, platform::SharedFiles::Durability::unflushed);
    }
    post([this, outcome = std::move(outcome)]() mutable {
      if (auto* got = std::get_if<ESimAPI::Catalogue>(&outcome)) {
        apply(std::move(got->catalog));
        catalogError_.reset();
        catalogFetched_ = parts_.main.now();
      } else {
        catalogError_ = parts_.texts.userMessage(std::get<Failure>(outcome));
      }
      // Cleared before notifying, so watchers that read the flag see the load as finished.
      catalogLoading_ = false;
      changed_.notify();
    });
  });
}

void ESimStore::loadCollections() {
  // No check for a request under way: overlapping calls each send one, and the last good answer to
  // arrive stays.
  parts_.worker([api = parts_.api, post = hop_.poster(), this] {
    auto outcome = api.collections();
    post([this, outcome = std::move(outcome)]() mutable {
      // A failure keeps the list but still tells the views, as an assignment of itself would.
      if (auto* got = std::get_if<std::vector<ESimCollection>>(&outcome)) collections_ = std::move(*got);
      changed_.notify();
    });
  });
}

void ESimStore::loadSims() {
  if (simsLoading_) return;
  simsLoading_ = true;
  changed_.notify();
  parts_.worker([api = parts_.api, deviceID = parts_.deviceID, defaults = parts_.defaults, post = hop_.poster(), this] {
    // deviceID is called on the worker, so the function supplied must be fit to run there.
    auto outcome = api.esims(deviceID ? deviceID() : std::string());
    // Remembers that eSIMs were once owned. An empty reply does not touch the flag, and the check
    // avoids writing it again.
    if (const auto* got = std::get_if<std::vector<ESim>>(&outcome); got && !got->empty() && defaults &&
                                                                   !defaults->boolForKey(kOwnedKey))
      defaults->setBool(true, kOwnedKey);  // never cleared
    post([this, outcome = std::move(outcome)]() mutable {
      if (auto* got = std::get_if<std::vector<ESim>>(&outcome)) {
        sims_ = std::move(*got);
        simsError_.reset();
      } else {
        simsError_ = parts_.texts.userMessage(std::get<Failure>(outcome));
      }
      // Set after a failure too: it means that a first answer came, so views can leave their
      // loading state and show simsError_.
      simsLoaded_ = true;
      simsLoading_ = false;
      changed_.notify();
    });
  });
}

void ESimStore::destination(std::string id, bool refresh, std::function<void(Outcome<Destination>)> done) {
  if (!refresh) {
    // Details without plans do not count as a hit and are fetched again. On a hit, done runs
    // before this method returns, so callers must have their state ready before calling.
    if (const auto it = details_.find(id); it != details_.end() && it->second.plans) {
      done(it->second);
      return;
    }
  }
  parts_.worker([api = parts_.api, post = hop_.poster(), id = std::move(id), done = std::move(done), this]() mutable {
    auto outcome = api.destination(id);
    post([this, id = std::move(id), outcome = std::move(outcome), done = std::move(done)]() mutable {
      // Stored under the id that was asked for, which is the key later lookups use. A failure
      // leaves the older entry, and watchers are not notified; the answer goes to the caller.
      if (const auto* got = std::get_if<Destination>(&outcome)) details_.insert_or_assign(id, *got);
      if (done) done(std::move(outcome));
    });
  });
}

std::optional<Destination> ESimStore::cachedDestination(std::string_view id) const {
  // Fetched details come before the catalogue entry, as they may carry plans. The id must match
  // exactly, including case.
  if (const auto it = details_.find(id); it != details_.end()) return it->second;
  for (const auto* list : {&countries_, &regions_})
    for (const auto& d : *list)
      if (d.id == id) return d;
  return std::nullopt;
}

void ESimStore::claim(std::string code, std::function<void(Outcome<std::int64_t>)> done) {
  parts_.worker([api = parts_.api, deviceID = parts_.deviceID, code = std::move(code), done = std::move(done),
                 post = hop_.poster(), this]() mutable {
    auto outcome = api.claim(code, deviceID ? deviceID() : std::string());
    post([this, outcome = std::move(outcome), done = std::move(done)]() mutable {
      // The reload must start before done is called: ESimRestoreModel reads simsLoading() in its
      // callback to decide whether to stay busy.
      if (std::holds_alternative<std::int64_t>(outcome)) loadSims();
      if (done) done(std::move(outcome));
    });
  });
}

void ESimStore::accessCode(std::function<void(Outcome<std::string>)> done) {
  parts_.worker([api = parts_.api, deviceID = parts_.deviceID, done = std::move(done), post = hop_.poster()]() mutable {
    auto outcome = api.accessCode(deviceID ? deviceID() : std::string());
    // The code is handed to the caller and not kept in the store, so the posted part needs no
    // access to it.
    post([outcome = std::move(outcome), done = std::move(done)]() mutable {
      if (done) done(std::move(outcome));
    });
  });
}

}  // namespace sarn::app::esim
