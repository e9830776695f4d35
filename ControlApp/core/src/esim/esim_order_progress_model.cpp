/*
 * Follows one eSIM order by polling the service until it is provisioned, failed or refunded, and
 * turns the latest state into texts and steps for the screen. A poll runs on the store's worker,
 * its answer is handled through hop_, and that answer either stops the polling or schedules the
 * next poll. run_ ties answers and timers to the polling session that began them: stop raises it,
 * and anything carrying an older number is ignored.
 */
#include <sarnvpn/esim/esim_order_progress_model.hpp>

#include <platform/http_session.hpp>

#include <algorithm>

namespace sarn::app::esim {

using namespace std::chrono_literals;

ESimOrderProgressModel::ESimOrderProgressModel(Parts parts) : parts_(std::move(parts)), hop_(&parts_.store.main()) {}

ESimOrderProgressModel::~ESimOrderProgressModel() {
  hop_.close();
  stop();
}

// Polls often at first and more rarely later: 45 s after the start the wait is 3 s, at 60 s it
// becomes 6 s, and from 300 s on it is 10 s.
MainQueue::Clock::duration ESimOrderProgressModel::baseInterval(MainQueue::Clock::duration elapsed) {
  if (elapsed < 60s) return 3s;
  if (elapsed < 300s) return 6s;
  return 10s;
}

void ESimOrderProgressModel::start() {
  if (polling_) return;
  // Kept across stop and start, so a resumed screen continues with the slower interval instead of
  // beginning again at 3 s.
  if (!started_) started_ = parts_.store.main().now();
  polling_ = true;
  failures_ = 0;
  poll();
}

void ESimOrderProgressModel::stop() {
  // Cancelling the timer cannot recall a request already on the worker; the new number makes its
  // answer stale.
  ++run_;
  polling_ = false;
  nextWait_.reset();
  if (timer_) parts_.store.main().cancel(*timer_);
  timer_.reset();
}

void ESimOrderProgressModel::schedule(MainQueue::Clock::duration wait) {
  nextWait_ = wait;
  timer_ = parts_.store.main().postAfter(wait, [this, run = run_] {
    timer_.reset();
    nextWait_.reset();
    if (run == run_) poll();
  });
}

void ESimOrderProgressModel::poll() {
  const auto run = run_;
  // The worker uses its own copies of the API and the order id; members are touched in the posted
  // part alone.
  parts_.store.worker()([api = parts_.store.api(), id = parts_.orderId, post = hop_.poster(), run, this] {
    auto outcome = std::make_shared<Outcome<ESimOrderState>>(api.order(id));
    post([this, run, outcome] {
      if (run != run_) return;  // stopped meanwhile
      auto& main = parts_.store.main();
      const auto base = baseInterval(main.now() - *started_);
      if (auto* reply = std::get_if<ESimOrderState>(outcome.get())) {
        state_ = std::move(*reply);
        lastError_.reset();
        failures_ = 0;
        if (state_->status == "provisioned") {
          // My eSIMs lists it: the store reloads apart from this screen, which may close first.
          main.post([&store = parts_.store] { store.loadSims(); });
          stop();
        } else if (state_->status == "failed" || state_->status == "refunded") {
          stop();
        } else {
          schedule(base);
        }
      } else {
        ++failures_;
        // One or two failures in a row stay hidden, and state_ keeps the last good reply
        // throughout.
        if (failures_ >= 3) lastError_ = parts_.store.texts().userMessage(std::get<Failure>(*outcome));
        // Backs off with repeated failures, up to four times the base: the second failure 100 s
        // after the start waits (2 + 1) * 6 = 18 s.
        schedule((std::min(failures_, 3) + 1) * base);
      }
      changed_.notify();
    });
  });
}

ESimOrderProgressModel::Screen ESimOrderProgressModel::screen() const {
  // A provisioned order without an eSIM in the reply has nothing to install, so it stays on the
  // progress screen.
  if (state_ && state_->status == "provisioned" && !state_->esims.empty()) return Screen::install;
  if (state_ && (state_->status == "failed" || state_->status == "refunded")) return Screen::failure;
  return Screen::progress;
}

std::string ESimOrderProgressModel::title() const {
  return locale().text(state_ && state_->status == "provisioned" ? "Your eSIM" : "Order");
}

std::string ESimOrderProgressModel::headline() const {
  const bool setting = state_ && (state_->status == "paid" || state_->status == "provisioned");
  return locale().text(setting ? "Setting up your eSIM" : "Confirming your payment");
}

int ESimOrderProgressModel::currentStep() const {
  // One past the last index, so steps 0 to 2 all read as done. With "paid", step 0 is done, 1 in
  // progress and 2 waiting.
  if (state_ && state_->status == "provisioned") return 3;
  if (state_ && state_->status == "paid") return 1;
  return 0;
}

ESimOrderProgressModel::Step ESimOrderProgressModel::step(int index) const {
  const int current = currentStep();
  return index < current ? Step::done : index == current ? Step::inProgress : Step::waiting;
}

const ESim* ESimOrderProgressModel::installSim() const {
  // Points into state_, so the pointer must not be kept past the next reply.
  return screen() == Screen::install ? &state_->esims.front() : nullptr;
}

bool ESimOrderProgressModel::isNumber() const {
  // The plan in the reply comes first, then the plan handed in at creation, and last the eSIM
  // itself; with none of them the answer is false.
  if (state_ && state_->plan) return state_->plan->level != "data";
  if (parts_.plan) return parts_.plan->level != "data";
  const auto* sim = installSim();
  return sim && sim->hasCallsAndTexts();
}

std::string ESimOrderProgressModel::failureTitle() const {
  return locale().text(state_ && state_->status == "refunded" ? "This order was refunded" : "We couldn't set up your eSIM");
}

std::optional<std::string> ESimOrderProgressModel::failureDetail() const {
  if (!state_ || !state_->error || state_->error->empty()) return std::nullopt;
  return state_->error;
}

std::string ESimOrderProgressModel::supportNote() const {
  return locale().text("Your payment is safe. Write to %@ with order %@ and we'll fix it or refund you.",
                       {parts_.supportAddress, parts_.orderId});
}

std::string ESimOrderProgressModel::supportMailURL() const {
  if (parts_.supportAddress.empty()) return {};
  const std::string url = "mailto:" + parts_.supportAddress + "?subject=Order%20" + platform::percentEncode(parts_.orderId);
  // An empty result means there is no usable mail link, either for lack of an address or because
  // the text is not a valid URL.
  return isValidURLText(url) ? url : std::string();
}

}  // namespace sarn::app::esim
