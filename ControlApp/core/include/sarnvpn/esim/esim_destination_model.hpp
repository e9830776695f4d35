// ESimDestinationModel: the destination page's state: the destination loaded with its plans
// through the store, the plans split and ordered once per load, the trip length and data use, and
// the recommended plan (from the service after a pause, else worked out here). Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/esim/recommender.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app::esim {

// Ascending data allowance with unlimited (and nonsensical negative) allowances after every metered
// plan, then days, then price; stable.
void sortPlans(std::vector<Plan>& plans);

class ESimDestinationModel {
 public:
  static constexpr std::chrono::milliseconds kRecommendPause{150};

  struct Parts {
    ESimStore& store;
    Destination seed;
    // An analytics event with its destination and properties; may be empty.
    std::function<void(std::string name, std::string dest, nlohmann::json props)> track;
  };

  explicit ESimDestinationModel(Parts parts);
  ~ESimDestinationModel();
  ESimDestinationModel(const ESimDestinationModel&) = delete;
  ESimDestinationModel& operator=(const ESimDestinationModel&) = delete;

  Signal& changed() { return changed_; }

  const Destination& seed() const { return parts_.seed; }
  const std::optional<Destination>& dest() const { return dest_; }
  const Destination& shown() const { return dest_ ? *dest_ : parts_.seed; }
  const std::optional<std::string>& error() const { return error_; }
  int dayIndex() const { return dayIndex_; }
  UsageLevel usage() const { return usage_; }
  const std::optional<ESimRecommendation>& rec() const { return rec_; }
  bool recLoading() const { return recLoading_; }
  const std::optional<Plan>& selected() const { return selected_; }
  // Counts the changes of what the plan rows show (a load, a selection), so a view remakes them
  // only then and not at each step of the trip length.
  std::uint64_t plansVersion() const { return plansVersion_; }

  const std::vector<Plan>& dataPlans() const { return dataPlans_; }
  const std::vector<Plan>& numberPlans() const { return numberPlans_; }
  std::optional<Plan> currentPlan() const;
  std::int64_t tripDays() const { return Recommender::tripLengths[std::size_t(dayIndex_)]; }
  std::string runKey() const;
  // The price the banner names: the lowest of all loaded plans, else the shown destination's.
  std::optional<std::int64_t> fromPrice() const;
  // Whether the chips row shows: networks, 5G, or any destination that is not a country.
  bool showsChips() const;

  // The page came on screen: the landing event, a load (not refreshed) and a recommendation run.
  void appeared();
  void disappeared();
  void load(bool refresh);
  // The stepper: one step within 0…6, each step one "plan_changed" event.
  void setDayIndex(int index);
  void setUsage(UsageLevel usage);
  void select(const Plan& plan);

 private:
  void setDest(Destination d);
  void restartRecommendation();
  void cancelRun();

  Parts parts_;
  Signal changed_;
  std::optional<Destination> dest_;
  std::optional<std::string> error_;
  int dayIndex_ = 2;
  UsageLevel usage_ = UsageLevel::socials;
  std::optional<ESimRecommendation> rec_;
  bool recLoading_ = false;
  std::optional<Plan> selected_;
  std::uint64_t plansVersion_ = 0;
  std::vector<Plan> dataPlans_, numberPlans_;
  std::optional<MainQueue::TimerId> timer_;
  std::uint64_t run_ = 0;  // a run applies its answer only while it is the newest
  bool onScreen_ = false;
  MainHop hop_;
};

}  // namespace sarn::app::esim
