/*
 * Lets the user switch protection lists on and off and serves the catalogue to the screen. The
 * live source does the outside work: it asks whether the tunnel answers, fetches list bodies on
 * the blocking queue, stores the enabled ids and then has the tunnel sync. The model keeps copies
 * of the catalogue, the custom lists and the enabled ids, and reads them back from the store after
 * a change instead of working out the new state itself. Replies reach the model through guarded(),
 * so one that arrives after its destruction is dropped.
 */
#include <sarnvpn/guardian/guardian_profiles.hpp>

#include <SarnVPNKit/guardian/geo_store.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <SarnVPNKit/locale_formats.hpp>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

namespace sarn::app {
namespace {

using Store = kit::GuardianProfileStore;
using kit::GuardianProfile;

// Places differ from other lists: once the geo map is stored they need no body of their own, which
// is why fetching and switching pair this test with hasMap().
bool isPlaceID(std::string_view id) { return id.starts_with("country:") || id.starts_with("region:"); }

std::optional<std::string> fetchErrorText(Store::FetchError error) {
  switch (error) {
    case Store::FetchError::offline: return std::string(guardian_profile_text::connect);
    case Store::FetchError::badSignature: return std::string(guardian_profile_text::badSignature);
    case Store::FetchError::failed: return std::string(guardian_profile_text::failed);
  }
  // Reached only by a value outside the enumerators; it gets the general text, so the caller still
  // has something to show.
  return std::string(guardian_profile_text::failed);
}

// Applied before a catalogue is stored in the model, so the filters over catalogue_ need no test
// for spaces.
std::vector<GuardianProfile> withoutSpaces(std::vector<GuardianProfile> profiles) {
  std::erase_if(profiles, [](const GuardianProfile& p) { return p.isSpace(); });
  return profiles;
}

// The NFC form's UTF-8 bytes: a plain byte comparison of these is the scalar order of the
// canonical form.
std::string nfc(const std::string& text) {
  // One name can be spelt in two ways: "é" is either U+00E9 or "e" followed by U+0301, and NFC
  // makes both C3 A9. If ICU fails, the text comes back as it was, so it can still serve as a sort
  // key.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !n) return text;
  const auto normal = n->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

const kit::Localizer& textsOf(const GuardianProfileServices& s) { return s.texts ? *s.texts : kit::Localizer::shared(); }

// `work` on the blocking queue, `then` with its result on the main queue.
template <typename Work, typename Then>
void offMain(const GuardianProfileServices& s, Work work, Then then) {
  // The closure owns copies of all it needs, because the caller's frame may be gone when the queue
  // runs it. With no main queue, `then` runs on whatever thread did the work.
  auto run = [work = std::move(work), then = std::move(then), main = s.main]() mutable {
    auto result = work();
    if (!main) return then(std::move(result));
    main->post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  };
  // Without a queue the work runs right here and holds up the caller until it is done.
  if (s.queue) s.queue(std::move(run));
  else run();
}

// Inserts or removes the id under the store's lock, then tells the tunnel.
void storeSwitch(const GuardianProfileServices& s, std::string id, bool on,
                 std::function<void(std::optional<std::string>)> done) {
  // The edit refers to `id` in place, so it must be over before the next statement moves the
  // string away. Inserting a present id or erasing an absent one leaves the set as it was.
  Store::updateEnabled([&](std::set<std::string>& ids) {
    if (on) ids.insert(id);
    else ids.erase(id);
  });
  LiveGuardianProfileSource::sync(s.tunnel, [id = std::move(id), on, done = std::move(done)] {
    // The tunnel has stored its per-list errors by the time the sync returns.
    const auto error = on ? Store::loadError(id) : std::nullopt;
    // Only the limit error gets a text; another stored error ends like a success. In both cases
    // the id stays enabled, as nothing here takes it out again.
    if (error && error->starts_with("err:limit")) return done(std::string(guardian_profile_text::limit));
    done(std::nullopt);
  });
}

// Fetches a stale body; true only when a new one was written. A fresh body is not asked for and a
// 304 confirms the stored one: neither is news to the tunnel.
bool fetchedNew(const std::string& id, const platform::HttpClient& session) {
  // Both readings have to come before the fetch, which may replace the body and its meta entry.
  const bool had = Store::hasBody(id);
  const auto before = Store::meta();
  // A set result is an error, so a failed fetch is not news. Without an earlier body, a fetch that
  // succeeds is news whatever the meta says.
  if (Store::fetchBody(id, session, false)) return false;
  if (!had) return true;
  const auto after = Store::meta();
  const auto b = before.find(id);
  const auto a = after.find(id);
  if (a == after.end()) return false;
  if (b == before.end()) return true;
  if (a->second.fetchedAt == b->second.fetchedAt) return false;                 // fresh: not asked
  // Once the fetch time has moved, tag "a" before and "a" after gives false, "a" and then "b"
  // gives true. A body without a tag cannot be matched to the old one, so it counts as new.
  return !a->second.etag || a->second.etag != b->second.etag;                  // 304 keeps the tag
}

// Any reply proves that the tunnel is up; its content is ignored. Without a tunnel `done` runs
// before this returns, so callers must cope with both an immediate and a later call.
void reachable(const GuardianProfileServices& s, std::function<void(bool)> done) {
  if (!s.tunnel) return done(false);
  s.tunnel->raw(kit::GuardianMessage::flows,
                [done = std::move(done)](std::optional<Bytes> reply) { done(reply.has_value()); });
}

}  // namespace

// ---- source ----

void LiveGuardianProfileSource::isTunnelReachable(std::function<void(bool)> done) { reachable(s_, std::move(done)); }

// `done` runs whether or not the tunnel replied, so it means that the request is over, not that
// the sync worked. It may be empty.
void LiveGuardianProfileSource::sync(const std::shared_ptr<GuardianSource>& tunnel, std::function<void()> done) {
  if (!tunnel) {
    if (done) done();
    return;
  }
  tunnel->raw(kit::GuardianMessage::profilesSync, [done = std::move(done)](std::optional<Bytes>) {
    if (done) done();
  });
}

// Checks the tunnel, fetches on the blocking queue, then syncs only if something changed. `done`
// must be callable, since the early exits call it without a test.
void LiveGuardianProfileSource::refreshEnabledLists(std::function<void()> done) {
  // Continuations hold copies of the services, never the source: it may be gone by then.
  reachable(s_, [s = s_, done = std::move(done)](bool up) mutable {
    if (!up) return done();
    offMain(
        s,
        [] {
          const auto session = kit::GuardianScorer::baseConfiguration();
          bool changed = false;
          for (const auto& id : Store::enabled()) {  // sorted
            if (id.starts_with("custom:")) continue;
            // With the map stored, a place needs no body, so none is fetched for it.
            if (isPlaceID(id) && kit::GuardianGeoStore::hasMap()) continue;
            if (fetchedNew(id, session)) changed = true;
          }
          auto catalogue = Store::fetchCatalogue(session);
          // A failed catalogue fetch falls back to the stored one, so the geo refresh still has
          // something to go by.
          if (!catalogue) catalogue = Store::catalogue();
          // refreshIfDue() has to stand left of the ||: the other way round, a changed list would
          // keep the map from being refreshed.
          return kit::GuardianGeoStore::refreshIfDue(session, catalogue, platform::Date::now()) || changed;
        },
        [tunnel = s.tunnel, done = std::move(done)](bool changed) mutable {
          if (!changed) return done();
          sync(tunnel, std::move(done));
        });
  });
}

void LiveGuardianProfileSource::setEnabled(std::string id, bool on,
                                           std::function<void(std::optional<std::string>)> done) {
  // These cases need no download: switching off, a place covered by the map, a custom list and a
  // list whose body is stored. Every other list is fetched first and its id stored only on
  // success, so a failed download leaves the enabled set untouched.
  if (!on || (isPlaceID(id) && kit::GuardianGeoStore::hasMap()) || id.starts_with("custom:") || Store::hasBody(id))
    return storeSwitch(s_, std::move(id), on, std::move(done));
  reachable(s_, [s = s_, id = std::move(id), done = std::move(done)](bool up) mutable {
    if (!up) return done(std::string(guardian_profile_text::connect));
    // Each closure has its own copy of `id`: the first reads it on the blocking queue, the second
    // later moves its copy into storeSwitch().
    offMain(
        s,
        [id] {
          const auto session = kit::GuardianScorer::baseConfiguration();
          return Store::fetchBody(id, session, false);
        },
        [s, id, done = std::move(done)](std::optional<Store::FetchError> error) mutable {
          if (error) return done(fetchErrorText(*error));
          storeSwitch(s, std::move(id), true, std::move(done));
        });
  });
}

// ---- texts ----

std::string placeDisplayName(const GuardianProfile& profile, const kit::Localizer& texts) {
  // Only a profile with a country code that the localizer knows gets a translated name; the rest
  // keep the catalogue's.
  if (const auto code = profile.countryCode())
    if (auto name = texts.knownRegionName(*code)) return std::move(*name);
  return profile.name;
}

std::string guardianProfileRowText(const GuardianProfile& profile, const kit::Localizer& texts,
                                   const kit::LocaleFormats& formats) {
  // Five entries read "Name · 5 sites" for the kind "domains" and "Name · 5 address ranges" for
  // any other kind, before translation.
  const std::string count = profile.kind == "domains"
                                ? texts.localized("guardian_profile_sites", "%@ sites", {formats.integer(profile.entries)})
                                : guardianRangesText(profile.entries, texts, formats);
  return profile.name + " \u00B7 " + count;
}

std::string guardianRangesText(std::int64_t entries, const kit::Localizer& texts, const kit::LocaleFormats& formats) {
  return texts.localized("guardian_profile_ranges", "%@ address ranges", {formats.integer(entries)});
}

// ---- model ----

GuardianProfilesModel::GuardianProfilesModel(std::shared_ptr<GuardianProfileSource> source,
                                             GuardianProfileServices services)
    : source_(std::move(source)), s_(std::move(services)) {
  // s_ is already filled here, so the live source gets the same services as the model.
  if (!source_) source_ = std::make_shared<LiveGuardianProfileSource>(s_);
  // Starts from stored data, so there may be lists to show before refresh() has run; with no
  // stored catalogue the model starts empty.
  if (const auto c = Store::catalogue()) catalogue_ = withoutSpaces(c->profiles);
  custom_ = Store::custom();
  enabled_ = Store::enabled();
}

GuardianProfilesModel::~GuardianProfilesModel() = default;

// Wraps a callback so that it does nothing once life_ is gone. The test and the call are two
// steps, so wrapped callbacks must run on the thread that destroys the model. The return type is
// deduced, so this definition has to stand above its uses.
template <typename F>
auto GuardianProfilesModel::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.expired()) return;
    f(std::forward<decltype(args)>(args)...);
  };
}

const kit::Localizer& GuardianProfilesModel::texts() const { return textsOf(s_); }

std::string GuardianProfilesModel::displayName(const GuardianProfile& profile) const {
  return placeDisplayName(profile, texts());
}

// What is left once places and ads are taken out. The ids "ads" and "ads:x" are hidden, while
// "adsx" would be listed.
std::vector<GuardianProfile> GuardianProfilesModel::lists() const {
  std::vector<GuardianProfile> out;
  for (const auto& p : catalogue_)
    if (!isPlaceID(p.id) && p.id != "ads" && !p.id.starts_with("ads:")) out.push_back(p);
  return out;
}

std::optional<GuardianProfile> GuardianProfilesModel::adsProfile() const {
  for (const auto& p : catalogue_)
    if (p.id == "ads") return p;
  return std::nullopt;
}

std::vector<GuardianProfile> GuardianProfilesModel::profiles(std::string_view prefix) const {
  std::vector<GuardianProfile> out;
  for (const auto& p : catalogue_)
    if (p.id.starts_with(prefix)) out.push_back(p);
  return out;
}

std::vector<GuardianProfile> GuardianProfilesModel::countries() const {
  std::vector<std::pair<std::string, GuardianProfile>> keyed;
  // std::move(p) is only a cast here: the profile is moved inside emplace_back, after the key has
  // been built from it.
  for (auto& p : profiles("country:")) keyed.emplace_back(nfc(displayName(p)), std::move(p));
  // This is byte order, not a language's collation: "Åland" starts with C3 and so comes after
  // "Zambia", which starts with 5A. Equal names keep the catalogue's order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GuardianProfile> out;
  out.reserve(keyed.size());
  for (auto& [key, p] : keyed) out.push_back(std::move(p));
  return out;
}

std::vector<GuardianProfile> GuardianProfilesModel::selectedPlaces() const {
  std::vector<GuardianProfile> out;
  // Regions come before countries, each in its own order. An enabled place that the catalogue
  // lacks does not appear.
  for (auto& list : {regions(), countries()})
    for (const auto& p : list)
      if (enabled_.contains(p.id)) out.push_back(p);
  return out;
}

// Listeners are told after each field, so at the first notice the enabled set is still the old
// one.
void GuardianProfilesModel::reloadStored() {
  custom_ = Store::custom();
  changed_.notify();
  enabled_ = Store::enabled();
  changed_.notify();
}

void GuardianProfilesModel::refresh(std::function<void()> done) {
  source_->isTunnelReachable(guarded([this, done = std::move(done)](bool reachable) mutable {
    // `done` is copied, not moved, because apply is itself copied into the queued closures below.
    // A missing catalogue leaves the one on show in place, but the stored sets are read again all
    // the same.
    auto apply = guarded([this, done](std::optional<kit::GuardianProfileCatalogue> catalogue) {
      if (catalogue) {
        catalogue_ = withoutSpaces(std::move(catalogue->profiles));
        changed_.notify();
      }
      reloadStored();
      if (done) done();
    });
    // Captures only the flag and never the model, so it can run on the blocking queue without
    // touching members.
    auto work = [reachable] {
      std::optional<kit::GuardianProfileCatalogue> c;
      if (reachable) c = Store::fetchCatalogue(kit::GuardianScorer::baseConfiguration());
      if (!c) c = Store::catalogue();
      return c;
    };
    // An unreachable tunnel means that only the store is read, so this runs in place even when
    // there is a queue.
    if (!reachable || !s_.queue) return apply(work());
    s_.queue([work, apply, main = s_.main]() mutable {
      auto c = work();
      if (!main) return apply(std::move(c));
      main->post([apply, c = std::move(c)]() mutable { apply(std::move(c)); });
    });
  }));
}

void GuardianProfilesModel::setEnabled(const std::string& id, bool on) {
  // The id stays busy until the reply, which clears it on success and on failure alike.
  busy_.insert(id);
  changed_.notify();
  message_.reset();
  changed_.notify();
  source_->setEnabled(id, on, guarded([this, id](std::optional<std::string> text) {
    busy_.erase(id);
    changed_.notify();
    // Read back instead of derived from `on`, since a refused switch may have changed nothing.
    enabled_ = Store::enabled();
    changed_.notify();
    if (text) {
      message_ = Message{id, std::move(*text)};
      changed_.notify();
    }
  }));
}

void GuardianProfilesModel::customListAdded() {
  reloadStored();
  LiveGuardianProfileSource::sync(s_.tunnel);
}

void GuardianProfilesModel::deleteCustom(std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<std::string> ids;
  // The ids are collected before anything is removed, because reloadStored() replaces custom_ and
  // shifts the positions. With lists A, B and C, the positions {2, 0, 0} become {0, 2} and remove
  // A and C. Positions past the end are skipped.
  for (const auto i : positions)
    if (i < custom_.size()) ids.push_back(custom_[i].id);
  for (const auto& id : ids) {
    Store::removeCustom(id);
    reloadStored();
    LiveGuardianProfileSource::sync(s_.tunnel);
  }
}

}  // namespace sarn::app
