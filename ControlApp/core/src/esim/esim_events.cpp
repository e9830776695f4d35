/*
 * Queues analytics events and sends them one by one from a thread of its own, so track() never
 * waits for the network. mutex_ guards the queue, the stop flag and the drop count, and wake_
 * tells run() about new work or the end.
 */
#include <sarnvpn/esim/esim_events.hpp>

namespace sarn::app::esim {

// The thread uses the other members as soon as it starts, so they must be constructed before it.
ESimEvents::ESimEvents(ESimAPI api, std::string brandId)
    : api_(std::move(api)), brandId_(std::move(brandId)), thread_([this] { run(); }) {}

// Events still waiting are discarded, but a request already under way is finished, because join()
// waits for it.
ESimEvents::~ESimEvents() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

nlohmann::json ESimEvents::body(const std::string& name, const std::string& deviceId, const std::string& dest,
                                const nlohmann::json& props, const std::string& brandId) {
  return {{"events", nlohmann::json::array({{{"name", name},
                                              {"device_id", deviceId},
                                              {"dest", dest},
                                              {"utm", ESimAPI::campaign(brandId)},
                                              {"props", props.is_object() ? props : nlohmann::json::object()},
                                              {"source", "ios"}}})}};
}

void ESimEvents::track(std::string name, std::string deviceId, std::string dest, nlohmann::json props) {
  auto event = body(name, deviceId, dest, props, brandId_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // A full queue gives up its oldest event for the new one, so its length never passes
    // kMaxWaiting.
    if (queue_.size() == kMaxWaiting) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
}

std::size_t ESimEvents::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ESimEvents::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void ESimEvents::run() {
  for (;;) {
    nlohmann::json event;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // Moved out under the lock and sent after its release. The result is ignored, so a failed
      // event is not queued again.
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    (void)api_.perform({"POST", {"v1", "events"}, {}, std::move(event)});
  }
}

}  // namespace sarn::app::esim
