// The shop's analytics events: each event is one POST to "/v1/events", sent from a thread of its
// own so the caller never waits. At most 64 events wait; beyond that the oldest is dropped, so a
// dead or stalled service costs one thread and a bounded queue, never the shared blocking pool.
#pragma once

#include <sarnvpn/esim/esim_api.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace sarn::app::esim {

class ESimEvents {
 public:
  static constexpr std::size_t kMaxWaiting = 64;

  // `brandId` makes the campaign text every event carries.
  ESimEvents(ESimAPI api, std::string brandId);
  ~ESimEvents();  // drops what still waits; a request in flight ends by its own limits
  ESimEvents(const ESimEvents&) = delete;
  ESimEvents& operator=(const ESimEvents&) = delete;

  // Returns at once; the reply and any failure are dropped.
  void track(std::string name, std::string deviceId, std::string dest, nlohmann::json props = nlohmann::json::object());

  // The body of one event's request.
  static nlohmann::json body(const std::string& name, const std::string& deviceId, const std::string& dest,
                             const nlohmann::json& props, const std::string& brandId);

  std::size_t waiting() const;
  std::size_t dropped() const;

 private:
  void run();

  ESimAPI api_;
  std::string brandId_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sarn::app::esim
