// FirewallStore: how the app, the filter and the proxy reach the firewall files. It finds the
// shared directory, loads and saves a file whole, gives the rules or their defaults, and changes
// the asks file (the only one that several processes change) under its lock. It posts nothing:
// the caller posts the file's notification after writing.
#pragma once

#include <FirewallModel/json.hpp>
#include <FirewallModel/records.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/shared_file.hpp>

#include <atomic>
#include <mutex>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::firewall {

// The outcome of loading a firewall file.
template <typename T>
struct LoadResult {
  enum class Kind { value, missing, failed };
  Kind kind = Kind::missing;
  std::optional<T> value;  // with Kind::value
  std::string error;       // with Kind::failed: the file name, ": " and why

  static LoadResult of(T v) { return {Kind::value, std::move(v), {}}; }
  static LoadResult missing() { return {Kind::missing, std::nullopt, {}}; }
  static LoadResult failed(std::string why) { return {Kind::failed, std::nullopt, std::move(why)}; }
};

class FirewallStore {
 public:
  // The settings store of the extensions is the process's one SharedDefaults.
  using FWSharedDefaults = kit::SharedDefaults;

  struct Options {
    // Larger files are refused; 3,000 flows take well under a mebibyte.
    std::size_t maxFileBytes = 8u << 20;
    platform::LockRetry lockRetry;
  };

  // The shared directory and the settings store come from the brand's runtime: its SharedDirectory
  // (which refuses links, foreign owners and directories others may write) and its one settings store.
  explicit FirewallStore(std::shared_ptr<kit::BrandRuntime> runtime) : FirewallStore(std::move(runtime), Options{}) {}
  FirewallStore(std::shared_ptr<kit::BrandRuntime> runtime, Options options);

  // The shared directory of the application group; none in a sandbox (there are no group
  // containers here) or when the directory is refused.
  std::optional<std::filesystem::path> container(std::string_view group) const;
  // The process's settings store; none without a shared directory.
  std::shared_ptr<FWSharedDefaults> defaults(std::string_view group) const;

  // T is FWRules, FWFlows, FWAsks, FWProtectState or FWFirstParty.
  template <typename T>
  LoadResult<T> load(std::string_view fileName, std::string_view group) const;
  // Replaces the file atomically. False, and nothing written, without a shared directory, for a
  // record without a JSON form, or when the write fails.
  template <typename T>
  bool save(const T& value, std::string_view fileName, std::string_view group) const;

  // The rules, or the default rules when the file is missing or unreadable; nothing is reported.
  FWRules rulesOrDefault(std::string_view group) const;
  FWRules loadRules(std::string_view group) const { return rulesOrDefault(group); }

  // Read, change, write under the lock "<fileName>.lock": a missing file starts from FWAsks(); one
  // that cannot be read or decoded is first kept aside ("<fileName>.unreadable-<UTC time>", logged)
  // and the change starts from FWAsks(); one larger than maxFileBytes is an error (logged, nothing
  // written, FWAsks() given). Gives the value the file holds afterwards. When the lock cannot be had (after
  // brief retries) nothing is written: the failure is logged once, and the value read without the
  // lock is given back unchanged. `change` must not block or call back into the store; an
  // exception from it leaves the file untouched, releases the lock and propagates.
  FWAsks update(std::string_view fileName, std::string_view group, const std::function<void(FWAsks&)>& change) const;

 private:
  std::optional<platform::SharedFiles> open(std::string_view group) const;

  std::shared_ptr<kit::BrandRuntime> runtime_;
  Options options_;
  mutable std::atomic<bool> lockFailureLogged_{false};
  // This process's own updates queue here instead of racing for the file lock, whose waits are
  // bounded: a thread that kept losing that race would drop its change.
  mutable std::mutex updates_;
};

extern template LoadResult<FWRules> FirewallStore::load<FWRules>(std::string_view, std::string_view) const;
extern template LoadResult<FWFlows> FirewallStore::load<FWFlows>(std::string_view, std::string_view) const;
extern template LoadResult<FWAsks> FirewallStore::load<FWAsks>(std::string_view, std::string_view) const;
extern template LoadResult<FWProtectState> FirewallStore::load<FWProtectState>(std::string_view, std::string_view) const;
extern template LoadResult<FWFirstParty> FirewallStore::load<FWFirstParty>(std::string_view, std::string_view) const;
extern template bool FirewallStore::save<FWRules>(const FWRules&, std::string_view, std::string_view) const;
extern template bool FirewallStore::save<FWFlows>(const FWFlows&, std::string_view, std::string_view) const;
extern template bool FirewallStore::save<FWAsks>(const FWAsks&, std::string_view, std::string_view) const;
extern template bool FirewallStore::save<FWProtectState>(const FWProtectState&, std::string_view, std::string_view) const;
extern template bool FirewallStore::save<FWFirstParty>(const FWFirstParty&, std::string_view, std::string_view) const;

}  // namespace sarn::firewall
