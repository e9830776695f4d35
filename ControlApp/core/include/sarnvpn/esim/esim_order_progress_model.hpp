// ESimOrderProgressModel: a paid order followed on the eSIM service until it is provisioned,
// failed or refunded. Polls at once, then every 3 s in the first minute, 6 s up to five minutes
// and 10 s after (from the queue's clock since the screen began), backing off after failed
// requests; a provisioned order reloads the store's eSIMs apart from the screen. Going away stops
// the polling; the order goes on at the service. Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace sarn::app::esim {

class ESimOrderProgressModel {
 public:
  enum class Screen { progress, install, failure };
  enum class Step { done, inProgress, waiting };

  struct Parts {
    ESimStore& store;
    std::string orderId;
    std::optional<Plan> plan;
    std::string supportAddress;  // empty: no mail link
  };

  explicit ESimOrderProgressModel(Parts parts);
  ~ESimOrderProgressModel();
  ESimOrderProgressModel(const ESimOrderProgressModel&) = delete;
  ESimOrderProgressModel& operator=(const ESimOrderProgressModel&) = delete;

  // The base wait after `elapsed` since the screen began.
  static MainQueue::Clock::duration baseInterval(MainQueue::Clock::duration elapsed);

  Signal& changed() { return changed_; }
  void start();  // the first request at once; again after a stop, measured from the first start
  void stop();
  bool polling() const { return polling_; }
  // The wait before the next request while one is scheduled.
  std::optional<MainQueue::Clock::duration> nextWait() const { return nextWait_; }

  const std::string& orderId() const { return parts_.orderId; }
  const std::optional<ESimOrderState>& state() const { return state_; }
  const std::optional<std::string>& lastError() const { return lastError_; }

  Screen screen() const;
  std::string title() const;     // "Your eSIM" or "Order"
  std::string headline() const;  // "Setting up your eSIM" or "Confirming your payment"
  int currentStep() const;       // 0…3
  Step step(int index) const;
  // The install guide's eSIM and whether it carries a number (meaningful on the install screen).
  const ESim* installSim() const;
  bool isNumber() const;
  std::string failureTitle() const;
  std::optional<std::string> failureDetail() const;  // the service's error text
  std::string supportNote() const;
  // "mailto:<address>?subject=Order%20<id>", the id percent-encoded so it cannot add recipients or a
  // body; empty without an address or when it is no valid URL.
  std::string supportMailURL() const;

 private:
  void poll();
  void schedule(MainQueue::Clock::duration wait);
  const EsimLocale& locale() const { return parts_.store.texts().locale; }

  Parts parts_;
  Signal changed_;
  std::optional<ESimOrderState> state_;
  std::optional<std::string> lastError_;
  std::optional<MainQueue::Clock::time_point> started_;
  int failures_ = 0;
  bool polling_ = false;
  std::uint64_t run_ = 0;
  std::optional<MainQueue::TimerId> timer_;
  std::optional<MainQueue::Clock::duration> nextWait_;
  MainHop hop_;
};

}  // namespace sarn::app::esim
