// A secret store held in memory, with switches for reachability and for failing writes.
#pragma once

#include <platform/secret_store.hpp>

#include <map>
#include <mutex>

namespace sarn::platform::testing {

// Keeps secrets in a map keyed by account and answers from that map or from a status the test has
// set. One mutex guards the items, the switches and the write count, so a test can flip a switch
// while other threads use the store. Reachability is only reported: lookup(), store() and clear()
// don't consult it.
class MemorySecretStore final : public SecretStore {
 public:
  bool reachable() override {
    std::lock_guard lock(mutex_);
    return reachable_;
  }
  SecretLookup lookup(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (lookupStatus_) return {std::nullopt, lookupStatus_};
    const auto it = items_.find(account);
    if (it == items_.end()) return {};
    return {it->second, 0};
  }
  std::int32_t store(std::string_view account, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so attempts that fail count too: after failWrites(5), two
    // store() calls raise writes() by 2 and leave size() as it was.
    ++writes_;
    if (writeStatus_) return writeStatus_;
    items_.insert_or_assign(std::string(account), std::string(bytes));
    return 0;
  }
  std::int32_t clear(std::string_view account) override {
    std::lock_guard lock(mutex_);
    // An absent account is no error; the result is 0 either way.
    if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return 0;
  }

  void setReachable(bool on) {
    std::lock_guard lock(mutex_);
    reachable_ = on;
  }
  // A non-zero status makes every later write (or lookup) fail with it.
  void failWrites(std::int32_t status) {
    std::lock_guard lock(mutex_);
    writeStatus_ = status;
  }
  void failLookups(std::int32_t status) {
    std::lock_guard lock(mutex_);
    lookupStatus_ = status;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  bool reachable_ = true;
  std::int32_t writeStatus_ = 0;
  std::int32_t lookupStatus_ = 0;
  int writes_ = 0;
};

}  // namespace sarn::platform::testing
