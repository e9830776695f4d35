/*
 * Holds the plans of one destination, the chosen trip length and usage level, and a recommended
 * plan that follows them. load() takes the destination from the store, and setDest() splits and
 * sorts its plans. While the page is on screen, a changed choice calls restartRecommendation(),
 * which pauses, asks the service on the worker, and turns to the local Recommender if that fails.
 * Cancelling raises run_, and callbacks compare the number they captured with it, so answers to
 * old choices are dropped.
 */
#include <sarnvpn/esim/esim_destination_model.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace sarn::app::esim {

void sortPlans(std::vector<Plan>& plans) {
  const auto amount = [](const Plan& p) {
    // Unlimited plans and negative amounts count as the largest value, so they sort last: 1000,
    // 5000, then unlimited. Days and then price break ties.
    return p.isUnlimited || p.dataMB < 0 ? std::numeric_limits<std::int64_t>::max() : p.dataMB;
  };
  std::stable_sort(plans.begin(), plans.end(), [&](const Plan& a, const Plan& b) {
    if (amount(a) != amount(b)) return amount(a) < amount(b);
    if (a.days != b.days) return a.days < b.days;
    return a.priceMinor < b.priceMinor;
  });
}

ESimDestinationModel::ESimDestinationModel(Parts parts) : parts_(std::move(parts)), hop_(&parts_.store.main()) {}

ESimDestinationModel::~ESimDestinationModel() { cancelRun(); }

// An explicit choice wins; otherwise the first plan in sorted order is used, with data plans ahead
// of number plans.
std::optional<Plan> ESimDestinationModel::currentPlan() const {
  if (selected_) return selected_;
  if (!dataPlans_.empty()) return dataPlans_.front();
  if (!numberPlans_.empty()) return numberPlans_.front();
  return std::nullopt;
}

std::string ESimDestinationModel::runKey() const {
  return std::to_string(tripDays()) + "-" + std::string(usageRawValue(usage_)) + "-" + (dest_ ? "true" : "false");
}

// The cheapest loaded plan gives the price. Without plans, the fromMinor of the shown destination
// is used, and zero or less counts as no price.
std::optional<std::int64_t> ESimDestinationModel::fromPrice() const {
  if (dest_ && dest_->plans && !dest_->plans->empty()) {
    return std::min_element(dest_->plans->begin(), dest_->plans->end(),
                            [](const Plan& a, const Plan& b) { return a.priceMinor < b.priceMinor; })
        ->priceMinor;
  }
  if (shown().fromMinor > 0) return shown().fromMinor;
  return std::nullopt;
}

bool ESimDestinationModel::showsChips() const {
  const auto& d = shown();
  return !d.networks.empty() || d.has5G || d.kind != Destination::Kind::country;
}

void ESimDestinationModel::appeared() {
  onScreen_ = true;
  if (parts_.track) parts_.track("landing_view", parts_.seed.id, {{"screen", "destination"}});
  load(false);
  restartRecommendation();
}

void ESimDestinationModel::disappeared() {
  onScreen_ = false;
  // A cancelled run returns before it clears recLoading_, so the flag has to be cleared here or it
  // would stay on.
  cancelRun();
  if (recLoading_) {
    recLoading_ = false;
    changed_.notify();
  }
}

void ESimDestinationModel::load(bool refresh) {
  parts_.store.destination(parts_.seed.id, refresh, [this, post = hop_.poster()](Outcome<Destination> outcome) {
    // The store answers on the main queue; the hop drops an answer that outlives the page.
    post([this, outcome = std::make_shared<Outcome<Destination>>(std::move(outcome))] {
      if (auto* got = std::get_if<Destination>(outcome.get())) {
        // Read before setDest() fills dest_. Only the first load starts a run, because a later
        // refresh finds one already made for the same choices.
        const bool wasLoaded = dest_.has_value();
        setDest(std::move(*got));
        error_.reset();
        changed_.notify();
        if (!wasLoaded && onScreen_) restartRecommendation();  // the key's last part turned true
      } else if (!dest_) {
        // Reached only while nothing is loaded; a failed refresh keeps the shown destination and
        // sets no error.
        error_ = parts_.store.texts().userMessage(std::get<Failure>(*outcome));
        changed_.notify();
      }
    });
  });
}

void ESimDestinationModel::setDest(Destination d) {
  dataPlans_.clear();
  numberPlans_.clear();
  // Any level other than "data" goes to the number plans, which are never used for a
  // recommendation.
  if (d.plans)
    for (const auto& p : *d.plans) (p.level == "data" ? dataPlans_ : numberPlans_).push_back(p);
  sortPlans(dataPlans_);
  sortPlans(numberPlans_);
  dest_ = std::move(d);
  ++plansVersion_;
}

void ESimDestinationModel::setDayIndex(int index) {
  // Clamping comes before the comparison, so an index of -1 while 0 is selected returns without an
  // event or a new run.
  index = std::clamp(index, 0, int(Recommender::tripLengths.size()) - 1);
  if (index == dayIndex_) return;
  dayIndex_ = index;
  if (parts_.track) parts_.track("plan_changed", parts_.seed.id, {{"days", tripDays()}});
  changed_.notify();
  if (onScreen_) restartRecommendation();
}

void ESimDestinationModel::setUsage(UsageLevel usage) {
  if (usage == usage_) return;
  usage_ = usage;
  changed_.notify();
  if (onScreen_) restartRecommendation();
}

void ESimDestinationModel::select(const Plan& plan) {
  selected_ = plan;
  ++plansVersion_;
  changed_.notify();
}

void ESimDestinationModel::cancelRun() {
  // A request already on the worker cannot be recalled, so the raised number is what makes its
  // answer stale. Cancelling the timer covers only a run still in its pause.
  ++run_;
  if (timer_) parts_.store.main().cancel(*timer_);
  timer_.reset();
}

void ESimDestinationModel::restartRecommendation() {
  // The flag follows the newest run alone: a cancelled run's late answer leaves it to that run.
  cancelRun();
  if (!dest_ || dataPlans_.empty()) {
    if (recLoading_) {
      recLoading_ = false;
      changed_.notify();
    }
    return;
  }
  recLoading_ = true;
  changed_.notify();
  // The number is captured after cancelRun() raised it, so it names this run. It is compared once
  // after the pause and again when the answer arrives.
  const auto run = run_;
  timer_ = parts_.store.main().postAfter(kRecommendPause, [this, run] {
    timer_.reset();
    if (run != run_) return;
    const auto days = tripDays();
    const auto usage = usage_;
    parts_.store.worker()([api = parts_.store.api(), id = parts_.seed.id, days, usage, post = hop_.poster(), run, this] {
      auto outcome = api.recommend(id, days, usageRawValue(usage));
      post([this, run, outcome = std::move(outcome)]() mutable {
        if (run != run_) return;  // cancelled: no answer, no event, no fallback
        const auto days = tripDays();
        if (auto* reply = std::get_if<ESimRecommendation>(&outcome)) {
          if (dest_ && dest_->plans) {
            const auto it = std::find_if(dest_->plans->begin(), dest_->plans->end(),
                                         [&](const Plan& p) { return p.slug == reply->plan.slug; });
            // The loaded plan with the same slug replaces the one in the reply, so both places
            // show the same data. If none matches, the plan from the reply stays.
            if (it != dest_->plans->end()) reply->plan = *it;
          }
          rec_ = std::move(*reply);
          if (parts_.track)
            parts_.track("plan_recommended", parts_.seed.id,
                         {{"plan", rec_->plan.slug}, {"days", days}, {"usage", usageRawValue(usage_)}});
        } else if (auto found = Recommender::recommend(dataPlans_, days, usage_, parts_.store.texts().locale)) {
          // The service failed, so the answer is built from the local pick. If the Recommender
          // finds nothing either, the earlier rec_ remains.
          ESimRecommendation made;
          made.plan = found->plan;
          made.needGB = found->needGB;
          made.reason = found->reason;
          // Whole-number division: 1000 over 7 days gives 142. The lower bound of 1 prevents
          // division by zero.
          made.perDayCents = found->plan.priceMinor / std::max<std::int64_t>(days, 1);
          made.days = days;
          rec_ = std::move(made);
        }
        recLoading_ = false;
        changed_.notify();
      });
    });
  });
}

}  // namespace sarn::app::esim
