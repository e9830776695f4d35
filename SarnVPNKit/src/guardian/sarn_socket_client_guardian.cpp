// SarnSocketClient's Guardian calls: the core's traffic policy, flow table and control notes.
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "SarnVPNKit/brand_runtime.hpp"
#include "SarnVPNKit/guardian/geo_store.hpp"
#include "SarnVPNKit/guardian/profile_store.hpp"
#include "sarnsocket.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace sarn::kit {

void SarnSocketClient::setBlockingEnabled(bool on) const { ss_set_blocking_enabled(on ? 1 : 0); }

std::string SarnSocketClient::setBlocklist(std::string_view json) const {
  return take(ss_set_blocklist(c_arg(json).c_str()));
}

std::string SarnSocketClient::blockStatsJSON() const { return coreString(ss_get_block_stats); }

std::string SarnSocketClient::setUserRule(std::string_view host, std::string_view verdict) const {
  return take(ss_set_user_rule(c_arg(host).c_str(), c_arg(verdict).c_str()));
}

std::string SarnSocketClient::setUserRules(std::string_view json) const {
  return take(ss_set_user_rules(c_arg(json).c_str()));
}

std::string SarnSocketClient::userRulesJSON() const { return coreString(ss_get_user_rules); }

void SarnSocketClient::clearBlockHistory() const { ss_clear_block_history(); }

std::string SarnSocketClient::flowsJSON() const { return coreString(ss_get_flows); }

// Text that GuardianFlows cannot read gives empty flows, so a caller cannot tell a failed reading
// from a table without flows.
GuardianFlows SarnSocketClient::flows() const {
  return GuardianFlows::fromJSONText(flowsJSON()).value_or(GuardianFlows::empty());
}

void SarnSocketClient::clearFlows() const { ss_clear_flows(); }

std::string SarnSocketClient::setAutoRules(std::string_view json) const {
  return take(ss_set_auto_rules(c_arg(json).c_str()));
}

std::string SarnSocketClient::drainNotesJSON() const {
  std::string notes = coreString(ss_drain_notes);
  // An empty reply becomes an empty JSON array, so a caller that parses the result gets valid
  // text.
  return notes.empty() ? "[]" : notes;
}

GuardianSnapshot SarnSocketClient::guardianSnapshot() const {
  const std::string stats = blockStatsJSON();
  return GuardianSnapshot::fromCore(stats, userRulesJSON());
}

// Changes one member by reading the core's rules, replacing it and sending the whole object back,
// so the other rules survive.
std::string SarnSocketClient::setCategoriesOff(std::int64_t mask) const {
  nlohmann::json rules = nlohmann::json::parse(userRulesJSON(), nullptr, false);
  if (!rules.is_object()) rules = nlohmann::json::object();
  // Only the low 16 bits count: 65537 is sent as 1, and -1 as 65535.
  rules["categories_off"] = static_cast<std::uint16_t>(mask);
  std::string text;
  try {
    text = rules.dump();
  } catch (const nlohmann::json::exception&) {
    return "err:encode";
  }
  return take(ss_set_user_rules(text.c_str()));
}

namespace {

// The stamp of the map file the core last took, for the life of the process.
std::mutex geoStampMutex;
// Guarded by geoStampMutex. clearGeo and setGeo leave it alone, which is why loadGeoIfNeeded also
// asks the core whether a map is loaded.
std::optional<std::string> geoStamp;

}  // namespace

std::string SarnSocketClient::setProfile(std::string_view id, std::string_view kind, std::string_view body) const {
  return take(ss_set_profile(c_arg(id).c_str(), c_arg(kind).c_str(), c_arg(body).c_str()));
}

void SarnSocketClient::clearProfile(std::string_view id) const { ss_clear_profile(c_arg(id).c_str()); }

std::int32_t SarnSocketClient::setGeo(std::string_view bytes) const {
  if (bytes.empty()) return ss_set_geo(nullptr, 0);
  return ss_set_geo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void SarnSocketClient::clearGeo() const { ss_set_geo(nullptr, 0); }

std::string SarnSocketClient::geoInfoJSON() const { return coreString(ss_geo_info); }

bool SarnSocketClient::geoLoaded() const {
  const auto j = nlohmann::json::parse(geoInfoJSON(), nullptr, false);
  if (!j.is_object()) return false;
  const auto loaded = j.find("loaded");
  return loaded != j.end() && loaded->is_boolean() && loaded->get<bool>();
}

bool SarnSocketClient::loadGeoIfNeeded() const {
  std::lock_guard lock(geoStampMutex);
  // Taken before the data: if the file is replaced in between, the older stamp is kept and the
  // next call loads again.
  const auto stamp = GuardianGeoStore::stamp();
  const bool loaded = geoLoaded();
  if (loaded && (!stamp || stamp == geoStamp)) return true;
  if (!loaded && !stamp) return false;
  const auto map = GuardianGeoStore::plainData();
  if (!map) return geoLoaded();
  // On a refusal the stamp stays as it was, so the next call tries again, and the core is asked
  // what it still holds.
  if (setGeo(map->bytes()) != 0) return geoLoaded();
  geoStamp = stamp;
  return true;
}

// Clears the stored profiles that are not wanted, then sends the wanted ones; the result maps a
// profile's id to the core's "err" reply.
std::map<std::string, std::string> SarnSocketClient::syncProfiles(bool on) const {
  std::map<std::string, std::string> errors;
  // Off means an empty wanted set, so the loop below clears each stored profile and nothing is
  // sent.
  const std::set<std::string> wanted = on ? GuardianProfileStore::enabled() : std::set<std::string>{};
  const bool geoReady = loadGeoIfNeeded();
  for (const auto& p : GuardianProfileStore::all())
    if (!wanted.contains(p.id)) clearProfile(p.id);
  for (const auto& id : wanted) {  // ascending
    const auto profile = GuardianProfileStore::profile(id);
    if (!profile) continue;
    // With a map loaded, a place goes in as country codes joined by commas, such as "DE,FR"; for
    // one that is not a region the text is empty. Only an "err" reply falls through to the body
    // below.
    if (geoReady && profile->isPlace()) {
      std::string codes;
      if (profile->isRegion() && profile->countries)
        for (const auto& c : *profile->countries) codes += (codes.empty() ? "" : ",") + c;
      if (!setProfile(id, "cc", codes).starts_with("err")) continue;
    }
    const auto body = GuardianProfileStore::bodyText(id);
    // A wanted profile without a body is passed over and leaves no error.
    if (!body) continue;
    std::string reply = setProfile(id, profile->coreKind(), *body);
    if (reply.starts_with("err")) errors[id] = std::move(reply);
  }
  if (const auto runtime = BrandRuntime::shared())
    if (const auto store = runtime->defaults()) {
      // Stored even when there are no errors, so those of an earlier run do not linger.
      Object::Dictionary stored;
      for (const auto& [id, reply] : errors) stored.emplace(id, Object(reply));
      store->setObject(Object(std::move(stored)), GuardianProfileStore::errorsKey);
    }
  return errors;
}

}  // namespace sarn::kit
