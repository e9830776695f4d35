// The process's first-party set: the brand's hosts, and the cache over the stored inputs.
#include <SarnVPNKit/guardian/first_party.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>

#include "guardian/host_text.hpp"

#ifndef SARN_ESIM_STORE_HOST
#define SARN_ESIM_STORE_HOST ""
#endif

namespace sarn::kit {
namespace {

// A bundle value that is empty or holds an unexpanded build variable counts as absent.
std::optional<std::string> usable(std::optional<std::string> value) {
  if (!value || value->empty() || value->find("$(") != std::string::npos) return std::nullopt;
  return value;
}

}  // namespace

// The bundle's value wins over the build setting. The result may be empty, so callers have to test
// for that.
std::string FirstParty::storeHost() {
  if (auto host = usable(BrandRuntime::shared()->bundle().text(storeHostKey))) return *host;
  return SARN_ESIM_STORE_HOST;
}

std::vector<std::string> FirstParty::brandHosts(const platform::BundleInfo& bundle) {
  const auto runtime = BrandRuntime::shared();
  const platform::BundleInfo& main = runtime->bundle();
  // Only a key absent from the given bundle is looked up in the main one. A value that is present
  // but unusable, such as "$(SITE)", ends up as none.
  auto read = [&](std::string_view key) {
    auto value = bundle.text(key);
    if (!value) value = main.text(key);
    return usable(std::move(value));
  };
  std::vector<std::string> out;
  // Reading these URLs also fixes them for the whole process, so a test base has to be set
  // earlier.
  for (const std::string* url : {&GuardianEndpoints::score(), &GuardianEndpoints::scan(), &GuardianEndpoints::catalogue()})
    if (const auto host = hosttext::extractHost(*url)) out.emplace_back(*host);
  if (const auto links = read("BrandWebLinkHosts")) {
    std::string_view rest = *links;
    while (true) {
      const auto comma = rest.find(',');
      if (const auto piece = rest.substr(0, comma); !piece.empty()) out.emplace_back(piece);
      // Has to come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
      // forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // These may be full URLs; FirstPartySet::add takes the host out of them.
  for (const char* key : {"BrandCashierBase", "BrandSiteURL"})
    if (auto value = read(key)) out.push_back(std::move(*value));
  if (auto host = storeHost(); !host.empty()) out.push_back(std::move(host));
  return out;
}

std::vector<std::string> FirstParty::brandHosts() { return brandHosts(BrandRuntime::shared()->bundle()); }

std::shared_ptr<const FirstPartySet> FirstParty::current() {
  const auto runtime = BrandRuntime::shared();
  std::optional<std::string> config, profile, wgtcpConfig;
  // Without a defaults store all three texts stay unset, and the set is built from the brand's
  // hosts alone.
  if (const auto store = runtime->defaults()) {
    config = store->stringForKey("config");
    profile = store->stringForKey("wgtcp_profile_json");
    wgtcpConfig = store->stringForKey("wgtcpConfig");
  }
  return FirstPartyCache::shared().set(config, {std::move(profile), std::move(wgtcpConfig)},
                                       [&] { return brandHosts(runtime->bundle()); });
}

FirstPartyCache& FirstPartyCache::shared() {
  static FirstPartyCache cache;
  return cache;
}

// Rebuilds only when the configuration or a profile text differs from the last call; brandHosts is
// not part of the key and runs just for a rebuild. It runs under the lock, so it must not call
// back into this cache. Callers holding an older set keep it alive through their shared pointer.
std::shared_ptr<const FirstPartySet> FirstPartyCache::set(const std::optional<std::string>& config,
                                                          const std::vector<std::optional<std::string>>& wgtcp,
                                                          const std::function<std::vector<std::string>()>& brandHosts) {
  std::lock_guard guard(lock_);
  // The size test comes first because std::equal reads as many key elements as wgtcp has.
  const bool same = key_ && key_->size() == wgtcp.size() + 1 && key_->front() == config &&
                    std::equal(wgtcp.begin(), wgtcp.end(), key_->begin() + 1);
  if (!same) {
    // The build finishes before either member changes, so if it throws, the old key and set still
    // belong together.
    value_ = std::make_shared<const FirstPartySet>(FirstPartySet::build(config, brandHosts(), wgtcp));
    Key key{config};
    key.insert(key.end(), wgtcp.begin(), wgtcp.end());
    key_ = std::move(key);
    ++builds_;
  }
  return value_;
}

std::int64_t FirstPartyCache::builds() const {
  std::lock_guard guard(lock_);
  return builds_;
}

}  // namespace sarn::kit
