/*
 * Drives the protection sheet: its status lines, its traffic and the updates while it is on
 * screen. Loading, the timer and a change of state follow the same path: take a snapshot from the
 * source, put it in the binding, reload the traffic model, then tell the listeners. appear()
 * connects the sources of change and starts the timer, which is armed again only after a pass has
 * finished; disappear() undoes both. The user's own refresh skips the snapshot and asks for new
 * scores instead.
 */
#include <sarnvpn/guardian/guardian_sheet_model.hpp>

#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <utility>

namespace sarn::app {
namespace {

constexpr std::string_view kMacSentence =
    "Known malware, phishing and hijacked hosts are refused before they reach this computer.";
constexpr std::string_view kPhoneSentence =
    "Known malware, phishing and hijacked hosts are refused before they reach your phone.";

}  // namespace

// Unset texts and formats fall back to the shared ones, so callers need not fill them in.
const kit::Localizer& GuardianPanelTexts::localizer() const { return texts ? *texts : kit::Localizer::shared(); }
const kit::LocaleFormats& GuardianPanelTexts::locale() const {
  return formats ? *formats : kit::LocaleFormats::shared();
}
bool GuardianPanelTexts::usesEnglish() const { return english.value_or(usesEnglishUI(localizer())); }
std::string GuardianPanelTexts::localized(std::string_view english) const {
  return localizer().localized(english, english);
}
// Without a protection name this falls back to the word "Protection", while nameOrProduct() falls
// back to the display name.
std::string GuardianPanelTexts::title() const { return protectionName.value_or(localized("Protection")); }
std::string GuardianPanelTexts::nameOrProduct() const { return protectionName.value_or(displayName); }

// lock() serves only as a test: its pointer is gone before `f` runs and does not keep the model
// alive. Wrapped callbacks must therefore run on the thread that destroys it.
template <typename F>
auto GuardianSheetModel::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

GuardianSheetModel::GuardianSheetModel(Services services) : s_(std::move(services)) {
  // The clock has to be filled in before the traffic model is built, as that model takes a copy of
  // it.
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
  if (!s_.scoringEnabled) s_.scoringEnabled = [] { return kit::GuardianScoreSettings::current().enabled; };
  traffic_ = std::make_shared<GuardianTrafficModel>(s_.traffic,
                                                    GuardianTrafficModel::Services{.store = s_.store, .now = s_.now});
  // Changes in the parts are passed on as changes of this model, so the sheet needs to listen in
  // one place only.
  trafficChanged_ = traffic_->changed().connect([this] { changed_.notify(); });
  bindingChanged_ = binding_->changed().connect([this] { changed_.notify(); });
  if (s_.center) centerChanged_ = s_.center->changed().connect([this] { changed_.notify(); });
}

GuardianSheetModel::~GuardianSheetModel() {
  if (timer_ && s_.queue) s_.queue->cancel(*timer_);
}

// Needs a snapshot, scoring switched on and a stored switch that is not off; a switch that was
// never set counts as on.
bool GuardianSheetModel::protectionOn() const {
  if (!snap() || !s_.scoringEnabled()) return false;
  const auto store = s_.store ? s_.store() : nullptr;
  return guardianEnabled(store.get()).value_or(true);
}

std::string GuardianSheetModel::onTitle() const { return title() + " \u00B7 " + s_.texts.localized("On"); }

std::string GuardianSheetModel::offPill() const { return s_.texts.localized("Off"); }

std::string GuardianSheetModel::blockedTodayLine() const {
  // Without a center the line reads zero instead of being left out.
  const std::int64_t n = s_.center ? s_.center->blockedToday() : 0;
  return s_.texts.localizer().localized("guardian_blocked_today", "%lld blocked today", {s_.texts.locale().integer(n)});
}

std::string GuardianSheetModel::statusDescription() const {
  const auto& texts = s_.texts.localizer();
  // A missing snapshot is handled first: it stands for no connection, and the tests below read its
  // fields.
  if (!snap()) return texts.localized("guardian_connect_to_turn_on", "Connect to turn %@ on", {s_.texts.nameOrProduct()});
  if (snap()->enabled && s_.scoringEnabled()) {
    // The desktop's own sentence; other languages have the phone's under its own key.
    if (s_.texts.usesEnglish()) return std::string(kMacSentence);
    return texts.localized(kPhoneSentence, kPhoneSentence);
  }
  return s_.texts.localized("Protection is off. Turn it on in Rules.");
}

std::string GuardianSheetModel::checkedLine() const {
  const auto& texts = s_.texts.localizer();
  const auto& formats = s_.texts.locale();
  const auto count = formats.integer(checkedCount_);
  // The numbered placeholders let a translation put the date before the count.
  if (const auto& day = traffic_->cache().feedDate)
    return texts.localized("guardian_checked_list", "Checked %1$lld destinations \u00B7 list from %2$@",
                           {count, guardianDateStamp(*day, formats)});
  return texts.localized("guardian_checked", "Checked %lld destinations", {count});
}

std::string GuardianSheetModel::guardianDateStamp(std::string_view text, const kit::LocaleFormats& formats) {
  return formats.abbreviatedDay(text);
}

void GuardianSheetModel::setSnap(std::optional<kit::GuardianSnapshot> snap) { binding_->set(std::move(snap)); }

void GuardianSheetModel::bumpStateTick() {
  ++stateTick_;
  changed_.notify();
}

void GuardianSheetModel::appear() {
  // A second call would start another load and another timer, and only the last timer could be
  // cancelled.
  if (appeared_) return;
  appeared_ = true;
  if (s_.tunnel) {
    // Read before connecting, so that the first notice is compared with the state on arrival and
    // not with an unset one.
    lastKind_ = s_.tunnel->state().kind;
    // The once-a-second rate updates change the fields too; only a new kind of state counts.
    tunnelChanged_ = s_.tunnel->changed().connect([this] {
      const auto kind = s_.tunnel->state().kind;
      if (lastKind_ == kind) return;
      lastKind_ = kind;
      refreshAfterChange();
    });
  }
  if (s_.switchChanged) switchChanged_ = s_.switchChanged->connect([this] { refreshAfterChange(); });
  loadOnAppear();
  schedule();
}

void GuardianSheetModel::disappear() {
  if (!appeared_) return;
  // Replies still under way do arrive, since guarded() tests only the model's life. schedule()
  // then sees this flag and does not arm the timer again.
  appeared_ = false;
  tunnelChanged_.reset();
  switchChanged_.reset();
  if (timer_ && s_.queue) s_.queue->cancel(*timer_);
  timer_.reset();
}

void GuardianSheetModel::schedule() {
  // The timer runs only if the loop is wanted, the sheet is on screen and there is a queue.
  if (!s_.inlineLoop || !appeared_ || !s_.queue) return;
  timer_ = s_.queue->postAfter(s_.interval, guarded([this] {
    // This timer has fired, so its id is dropped before disappear() or the destructor could try to
    // cancel it.
    timer_.reset();
    livePass();
  }));
}

void GuardianSheetModel::livePass() {
  const auto finish = guarded([this] {
    bumpStateTick();
    schedule();
  });
  const auto afterSnap = [this, finish](std::optional<kit::GuardianSnapshot> snap) {
    setSnap(std::move(snap));
    traffic_->reload(finish);
  };
  // With no source the pass goes on with an empty snapshot, which clears the old one. The direct
  // call needs no guard, because the model is plainly alive here.
  if (!s_.source) return afterSnap(std::nullopt);
  s_.source->snapshot(guarded(afterSnap));
}

// Runs the center's refresh, the snapshot and the traffic reload one after the other, while the
// count of refusals goes its own way. `done` is not called if the model is destroyed before the
// end.
void GuardianSheetModel::loadOnAppear(Done done) {
  if (s_.log && s_.center) {
    // This callback touches only the center, so it tests the center's life and may finish after
    // the sheet is gone.
    s_.log->refusedCount(s_.now(), [center = s_.center, life = s_.center->life()](std::int64_t n) {
      if (life.lock()) center->setBlockedToday(n);
    });
  }
  auto afterCenter = guarded([this, done = std::move(done)]() mutable {
    auto afterSnap = [this, done = std::move(done)](std::optional<kit::GuardianSnapshot> snap) mutable {
      setSnap(std::move(snap));
      traffic_->reload(guarded([this, done = std::move(done)] {
        // The count is taken here and in refreshAction() only; timer passes leave it alone, so the
        // number stays put between those two.
        checkedCount_ = static_cast<std::int64_t>(traffic_->cache().entries.size());
        changed_.notify();
        if (done) done();
      }));
    };
    if (!s_.source) return afterSnap(std::nullopt);
    s_.source->snapshot(guarded(std::move(afterSnap)));
  });
  // The center is refreshed first and the rest follows from its callback; if either part is
  // missing, that step is skipped.
  if (s_.center && s_.source) return s_.center->refresh(s_.source, std::move(afterCenter));
  afterCenter();
}

void GuardianSheetModel::refreshAfterChange(Done done) {
  auto afterSnap = [this, done = std::move(done)](std::optional<kit::GuardianSnapshot> snap) mutable {
    setSnap(std::move(snap));
    traffic_->reload(guarded([this, done = std::move(done)] {
      // Raises the state tick instead of taking a new count, as a timer pass does.
      bumpStateTick();
      if (done) done();
    }));
  };
  if (!s_.source) return afterSnap(std::nullopt);
  s_.source->snapshot(guarded(std::move(afterSnap)));
}

void GuardianSheetModel::refreshAction(Done done) {
  // The tunnel's scoring pass sends nothing back; the reload follows at once.
  s_.traffic->scoreNow();
  traffic_->reload(guarded([this, done = std::move(done)] {
    // Read straight from the traffic source, not from the model's cache as on appearing.
    checkedCount_ = static_cast<std::int64_t>(s_.traffic->cachedScores().entries.size());
    changed_.notify();
    if (done) done();
  }));
}

bool GuardianSheetModel::canClear() const { return traffic_->flows() && !traffic_->flows()->flows.empty(); }

void GuardianSheetModel::clearTraffic(Done done) {
  // With no flows there is nothing to clear, but `done` still runs, so a caller waiting for it is
  // not left hanging.
  if (!canClear()) {
    if (done) done();
    return;
  }
  traffic_->clear(std::move(done));
}

}  // namespace sarn::app
