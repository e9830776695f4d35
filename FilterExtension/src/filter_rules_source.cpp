// The filter's rules as the shared rules file holds them.
#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallModel/names.hpp>

#include <runtime/log.hpp>

namespace sarn::filter {
namespace {

namespace files = firewall::files;

}  // namespace

// Reads the store before taking the lock, so readers wait only for the swap of the members.
// Without a store the current state stays as it is.
void FilterDataProvider::loadRules() {
  if (!deps_.store) return;
  auto loaded = deps_.store->load<firewall::FWRules>(files::rules, group_);
  using Kind = firewall::LoadResult<firewall::FWRules>::Kind;
  switch (loaded.kind) {
    case Kind::value: {
      std::lock_guard guard(lock_);
      // Must be read before the next line moves the value out.
      rulesUpdatedAt_ = loaded.value->updatedAt;
      rules_ = std::make_shared<const firewall::FWRules>(std::move(*loaded.value));
      rulesError_.reset();
      break;
    }
    case Kind::missing: {
      std::lock_guard guard(lock_);
      // A missing file is no error: it means an empty rule set, and the earlier rules are dropped.
      rules_ = std::make_shared<const firewall::FWRules>();
      rulesUpdatedAt_.reset();
      rulesError_.reset();
      break;
    }
    case Kind::failed: {
      SARN_LOG_ERROR(kLog, "rules not read, keeping the last: {}", loaded.error);
      std::lock_guard guard(lock_);
      // rules_ and rulesUpdatedAt_ stay untouched, so decisions go on with the last rules that
      // were read.
      rulesError_ = loaded.error;
      break;
    }
  }
}

// Returns a copy made under the lock, so a later loadRules does not change what the caller holds.
firewall::FWRules FilterDataProvider::rules() const {
  std::lock_guard guard(lock_);
  return *rules_;
}

std::optional<double> FilterDataProvider::rulesUpdatedAt() const {
  std::lock_guard guard(lock_);
  return rulesUpdatedAt_;
}

std::optional<std::string> FilterDataProvider::rulesError() const {
  std::lock_guard guard(lock_);
  return rulesError_;
}

}  // namespace sarn::filter
