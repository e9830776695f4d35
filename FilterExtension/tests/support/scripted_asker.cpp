/*
 * Plays the answering side of the shared ask records for tests. A notification runs onAsks, which
 * loads the pending questions, records the new ones, runs the script on each and writes the
 * verdicts back in one store update. Tests read the record through seen and waitForAsk, so mutex_
 * guards seen_ and ids_.
 */
#include "support/scripted_asker.hpp"

#include <FirewallModel/names.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <runtime/testing/eventually.hpp>

namespace sarn::filter::testing {

ScriptedAsker::ScriptedAsker(std::shared_ptr<firewall::FirewallStore> store, const std::filesystem::path& sharedDirectory,
                             std::string group, Script script)
    : store_(std::move(store)), group_(std::move(group)), script_(std::move(script)) {
  auto made = platform::linux_impl::InotifyNotifyCenter::create(sharedDirectory);
  // On failure center_ stays null, which ok() reports, and nothing is observed.
  if (!made) return;
  center_ = std::move(*made.value);
  observation_ = center_->observe(firewall::notifications::asks, [this] { onAsks(); });
  center_->startThread();
}

ScriptedAsker::~ScriptedAsker() {
  // The callback holds a bare this, so it is cancelled while the members it uses still exist.
  observation_.cancel();
  center_.reset();
}

void ScriptedAsker::onAsks() {
  const auto loaded = store_->load<firewall::FWAsks>(firewall::files::asks, group_);
  if (!loaded.value) return;
  std::vector<std::pair<std::string, firewall::FWVerdict>> answers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& ask : loaded.value->pending) {
      // insert refuses a known id, so a question still pending at a later notification is not put
      // to the script twice.
      if (!ids_.insert(ask.id).second) continue;
      seen_.push_back(ask);
      if (const auto verdict = script_(ask)) answers.emplace_back(ask.id, *verdict);
    }
  }
  // The post below uses the name observed here; stopping without new answers keeps our own posts
  // from going round endlessly.
  if (answers.empty()) return;
  store_->update(firewall::files::asks, group_, [&](firewall::FWAsks& asks) {
    for (const auto& [id, verdict] : answers) {
      firewall::removeAsk(id, asks);
      asks.answers.push_back(firewall::FWAnswer{id, verdict, firewall::FWAnswer::Scope::once});
    }
  });
  center_->post(firewall::notifications::asks);
}

std::vector<firewall::FWAsk> ScriptedAsker::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<firewall::FWAsk> ScriptedAsker::waitForAsk(const std::function<bool(const firewall::FWAsk&)>& match,
                                                         std::chrono::milliseconds limit) const {
  std::optional<firewall::FWAsk> found;
  (void)sarn::testing::eventually([&] {
    for (const auto& ask : seen())
      if (match(ask)) {
        found = ask;
        return true;
      }
    return false;
  }, limit);
  return found;
}

}  // namespace sarn::filter::testing
