/*
 * Drives a home card that shows the protection switch, a blocked count and the latest notices.
 * While the card is shown and connected, start() refreshes the enabled lists, then poll() queries
 * the feed and sets a timer for the next poll. restart() gives each run a new number, and a step
 * that ends under an old number stops there. busy_ keeps two steps from overlapping, and
 * startPending_ holds a new run back until the old step has ended.
 */
#include <sarnvpn/guardian_home/guardian_home_card_model.hpp>

#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/guardian/guardian_context_lines.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

namespace sarn::app {
namespace {

struct KindLook {
  const char* kind;
  const char* symbol;
  const char* tone;
  const char* label;
};

KindLook look(GuardianNotice::Kind kind) {
  switch (kind) {
    case GuardianNotice::Kind::blocked: return {"blocked", "hand.raised.fill", "red", "Blocked"};
    case GuardianNotice::Kind::flagged: return {"flagged", "exclamationmark.shield.fill", "orange", "Flagged"};
    case GuardianNotice::Kind::unusual: break;
  }
  // Also the result for a value outside the enum, since the switch has no default.
  return {"unusual", "waveform.path.ecg", "purple", "Unusual"};
}

}  // namespace

GuardianHomeCardModel::GuardianHomeCardModel(GuardianHomeCardServices services, GuardianFeedModel::Services feed)
    : s_(std::move(services)), feed_(std::move(feed)) {
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.now) s_.now = platform::Date::now;
  on_ = guardianEnabled(store().get()).value_or(true);
  // Rows are rebuilt when the feed announces new notices, apart from the refresh after each poll.
  feedChanged_ = feed_.noticesChanged().connect([this] { refreshRows(); });
}

GuardianHomeCardModel::~GuardianHomeCardModel() {
  // timer_ is set only through s_.queue, so the queue exists whenever there is a timer. The
  // timer's callback captures this without a check, so it must be cancelled here.
  if (timer_) s_.queue->cancel(*timer_);
}

std::shared_ptr<kit::SharedDefaults> GuardianHomeCardModel::store() const { return s_.store ? s_.store() : nullptr; }

void GuardianHomeCardModel::setArgs(bool connected, std::int64_t blockedToday) {
  // Only a change of connection restarts the task; a new blocked count just notifies.
  const bool keyChanged = connected != connected_;
  if (!keyChanged && blockedToday == blockedToday_) return;
  connected_ = connected;
  blockedToday_ = blockedToday;
  if (keyChanged) restart();
  changed_.notify();
}

void GuardianHomeCardModel::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  restart();
  changed_.notify();
}

bool GuardianHomeCardModel::active() const {
  // A missing scoringEnabled function counts as enabled.
  return connected_ && on_ && (!s_.scoringEnabled || s_.scoringEnabled());
}

std::string GuardianHomeCardModel::title() const {
  return s_.protectionName ? guardianDisplayLine(*s_.protectionName) : s_.texts->localized("Protection", "Protection");
}

std::string GuardianHomeCardModel::status() const {
  const auto& t = *s_.texts;
  if (!connected_) {
    return t.localized("guardian_connect_to_turn_on", "Connect to turn %@ on",
                       {guardianDisplayLine(s_.protectionName.value_or(s_.displayName))});
  }
  if (active()) return t.localized("On", "On");
  return t.localized("Off. Only your own Block rules apply.", "Off. Only your own Block rules apply.");
}

std::string GuardianHomeCardModel::countCaption() const { return s_.texts->localized("blocked today", "blocked today"); }

std::string GuardianHomeCardModel::latestTitle() const { return s_.texts->localized("Latest", "Latest"); }

std::string GuardianHomeCardModel::askTitle() const {
  return s_.texts->localized("ask_button", "Ask %@", {guardianDisplayLine(s_.displayName)});
}

std::string GuardianHomeCardModel::seeAllTitle() const { return s_.texts->localized("See all", "See all"); }

std::size_t GuardianHomeCardModel::latestCount(const std::vector<GuardianNotice>& notices, platform::Date now) {
  if (notices.empty()) return 0;
  // A notice dated ahead counts as new (negative age).
  const double age = now.since(notices.front().at);
  // Only the front notice's age is looked at, which takes the list as newest first. With three
  // notices and a recent front one the result is the smaller of kRecentRows and 3; with an old
  // front one it is 1.
  return age < kRecentSeconds ? std::min(kRecentRows, notices.size()) : 1;
}

std::optional<GuardianNotice> GuardianHomeCardModel::notice(std::size_t index) const {
  const auto& all = feed_.notices();
  if (index >= all.size()) return std::nullopt;
  return all[index];
}

std::optional<kit::GuardianScore> GuardianHomeCardModel::score(const std::string& host) const {
  const auto* s = feed_.scores().score(host);
  // Hands out a copy, so the caller does not depend on the feed's own entry staying in place.
  return s ? std::optional<kit::GuardianScore>(*s) : std::nullopt;
}

void GuardianHomeCardModel::setOn(bool on) {
  if (!connected_) return;  // the switch is disabled then
  on_ = on;
  // Stored before the callbacks run, because restart() reads the switch back from the store and
  // would otherwise undo the change.
  if (auto st = store()) st->setBool(on, kit::GuardianMessage::enabledKey);
  if (s_.switchChanged) s_.switchChanged();
  changed_.notify();
  // The reply is not used; the card already shows the new state.
  if (s_.source) s_.source->raw(kit::GuardianMessage::enabled(on), [](std::optional<Bytes>) {});
}

void GuardianHomeCardModel::seeAll() {
  if (paneShown_) {
    if (s_.showTraffic) s_.showTraffic();
  } else if (s_.seeAll) {
    s_.seeAll();
  }
}

// ---- the task ------------------------------------------------------------------------------------

void GuardianHomeCardModel::restart() {
  // Outdates the step still going. Say run 1 is polling when the card is hidden and shown again:
  // run_ goes to 2 and then 3, startPending_ is set, and when the poll ends stepEnded(1) sees 1 !=
  // 3 and starts run 3.
  ++run_;
  if (timer_) s_.queue->cancel(*timer_);
  timer_.reset();
  if (!shown_) return;
  // The stored switch is read each time the task starts; switching writes it first.
  on_ = guardianEnabled(store().get()).value_or(true);
  // A step of the previous run still going: the new run starts when it ends.
  if (busy_) {
    startPending_ = true;
    return;
  }
  start();
}

void GuardianHomeCardModel::start() {
  // Checked again here because a pending start can come after the card was hidden or the
  // connection dropped.
  if (!shown_ || !connected_ || !s_.traffic) return;
  const auto run = run_;
  busy_ = true;
  if (!s_.profiles) {
    // No step is in flight on this path; poll() sets the flag again for its own.
    busy_ = false;
    poll(run);
    return;
  }
  s_.profiles->refreshEnabledLists([weak = std::weak_ptr<Life>(life_), this, run] {
    // Has to come before stepEnded(), which touches members of a card that may be gone.
    if (!weak.lock()) return;
    if (stepEnded(run)) poll(run);
  });
}

// Ends a step and tells whether its run is still current. On false the caller must do nothing
// more, since a new run may just have started from here.
bool GuardianHomeCardModel::stepEnded(std::uint64_t run) {
  busy_ = false;
  if (run == run_) return true;
  if (startPending_) {
    startPending_ = false;
    start();
  }
  return false;
}

void GuardianHomeCardModel::poll(std::uint64_t run) {
  timer_.reset();
  busy_ = true;
  // The feed's completion never runs once the feed (a member) is gone.
  feed_.poll(*s_.traffic, [this, run] {
    if (!stepEnded(run)) return;
    refreshRows();  // relative times move on with every refresh
    // Set only once the poll has ended, so the interval counts from its end and a slow poll is
    // never overtaken by the next.
    timer_ = s_.queue->postAfter(kInterval, [this, run] { poll(run); });
  });
}

void GuardianHomeCardModel::refreshRows() {
  const auto& all = feed_.notices();
  const auto now = s_.now();
  const auto& t = *s_.texts;
  std::vector<Row> rows;
  const auto n = latestCount(all, now);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& notice = all[i];
    const auto l = look(notice.kind);
    // The label serves as both the lookup key and the fallback text.
    rows.push_back({.index = i,
                    .kind = l.kind,
                    .symbol = l.symbol,
                    .tone = l.tone,
                    .title = t.localized(l.label, l.label) + std::string(kGuardianSeparator) +
                             guardianDisplayLine(notice.host),
                    .detail = "\u00B7 " + guardianDisplayLine(notice.detail),
                    .time = s_.formats->relative(notice.at, now)});
  }
  // Rows include the relative time, so listeners also hear when only that text has moved on.
  if (rows == rows_) return;
  rows_ = std::move(rows);
  changed_.notify();
}

}  // namespace sarn::app
