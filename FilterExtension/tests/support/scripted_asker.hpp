// The app's side of the filter's questions, scripted: it watches "com.sarnvpn.firewall.asks" in
// the shared directory (another process than the daemon) and answers each new question as the
// app does: one locked update that removes the question and appends the answer, then the post.
#pragma once

#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/records.hpp>
#include <platform/notify_center.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sarn::platform::linux_impl {
class InotifyNotifyCenter;
}

namespace sarn::filter::testing {

class ScriptedAsker {
 public:
  // The answer to a question; none: stay silent.
  using Script = std::function<std::optional<firewall::FWVerdict>(const firewall::FWAsk&)>;

  ScriptedAsker(std::shared_ptr<firewall::FirewallStore> store, const std::filesystem::path& sharedDirectory,
                std::string group, Script script);
  ~ScriptedAsker();
  bool ok() const { return center_ != nullptr; }

  // Every question seen so far, in the order seen.
  std::vector<firewall::FWAsk> seen() const;
  // Waits until a question for which `match` holds was seen; gives it.
  std::optional<firewall::FWAsk> waitForAsk(const std::function<bool(const firewall::FWAsk&)>& match,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void onAsks();

  std::shared_ptr<firewall::FirewallStore> store_;
  std::string group_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<firewall::FWAsk> seen_;
  std::set<std::string> ids_;
  std::unique_ptr<platform::linux_impl::InotifyNotifyCenter> center_;
  platform::NotifyObservation observation_;
};

}  // namespace sarn::filter::testing
