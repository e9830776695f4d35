// The filter's flow log: flows recorded as decided, written to the shared flows file in batches.
#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallModel/names.hpp>

#include <runtime/log.hpp>

#include <algorithm>

namespace sarn::filter {
namespace {

using firewall::FWFlow;
namespace files = firewall::files;
namespace notifications = firewall::notifications;

}  // namespace

void FilterDataProvider::record(FWFlow flow) {
  std::lock_guard guard(lock_);
  fresh_.push_back(std::move(flow));
  if (fresh_.size() > firewall::FWFlows::kMaxFlows) fresh_.pop_front();
}

void FilterDataProvider::flushFlows() {
  std::lock_guard flushing(flushLock_);
  std::deque<FWFlow> fresh;
  {
    std::lock_guard guard(lock_);
    fresh.swap(fresh_);
  }
  if (fresh.empty()) return;
  auto& flows = written_.flows;
  const std::size_t keep = firewall::FWFlows::kMaxFlows - std::min(fresh.size(), firewall::FWFlows::kMaxFlows);
  if (flows.size() > keep) flows.erase(flows.begin(), flows.end() - static_cast<std::ptrdiff_t>(keep));
  flows.insert(flows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  written_.since = since_;
  if (deps_.store && !deps_.store->save(written_, files::flows, group_)) {
    // A record without a JSON form (a name that is not UTF-8) goes alone; kept, it would leave
    // every later write of the log unwritten too.
    const auto dropped = std::erase_if(flows, [](const FWFlow& f) { return !firewall::encodable(f); });
    if (dropped > 0) {
      if (!unwritableLogged_.exchange(true))
        SARN_LOG_WARN(kLog, "{} flow record(s) without a JSON form left out of the flow log", dropped);
      (void)deps_.store->save(written_, files::flows, group_);
    }
  }
  if (deps_.notify) deps_.notify->post(notifications::flows);
}

std::vector<FWFlow> FilterDataProvider::flowLog() const {
  std::lock_guard flushing(flushLock_);
  std::lock_guard guard(lock_);
  const auto& written = written_.flows;
  const std::size_t keep = firewall::FWFlows::kMaxFlows - fresh_.size();
  std::vector<FWFlow> log(written.end() - static_cast<std::ptrdiff_t>(std::min(keep, written.size())), written.end());
  log.insert(log.end(), fresh_.begin(), fresh_.end());
  return log;
}

}  // namespace sarn::filter
