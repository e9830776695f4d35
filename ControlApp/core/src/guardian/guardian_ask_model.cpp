/*
 * Gathers the facts for a question step by step, lets GuardianAskEngine word the answer and
 * appends it to a growing list. Control passes from flows to cached scores to log rows through
 * callbacks, and both routes through asking end in the same finishing step. Callbacks are tied to
 * the model's lifetime, so one that arrives late does nothing.
 */
#include <sarnvpn/guardian/guardian_ask_model.hpp>

#include <sarnvpn/shell/ui_language.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <utility>

namespace sarn::app {

// Wraps a callback so that it runs only while life_ exists, which keeps a late one from using a
// dangling this. The lock is released before f starts, so callbacks and destruction have to happen
// on the same thread.
template <typename F>
auto GuardianAskModel::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

// Fills in these services so later code can call them unchecked. traffic and log may stay null and
// are tested where they are used.
GuardianAskModel::GuardianAskModel(Services services) : s_(std::move(services)) {
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.isProfile)
    s_.isProfile = [](std::string_view id) { return kit::GuardianProfileStore::profile(id).has_value(); };
  if (!s_.categories) s_.categories = [] { return std::map<std::string, int>{}; };
}

GuardianAskModel::~GuardianAskModel() = default;

GuardianAskEngine::Context GuardianAskModel::context() const {
  return {.texts = s_.texts,
          .formats = s_.formats,
          .displayName = s_.displayName,
          .now = s_.now(),
          .english = usesEnglishUI(*s_.texts),
          .isProfile = s_.isProfile,
          .categories = s_.categories(),
          .newId = s_.newId};
}

GuardianAskFacts GuardianAskModel::facts(std::optional<kit::GuardianFlows> flows, kit::GuardianScoreCache cache,
                                         const std::vector<GuardStore::Row>& rows, platform::Date dayStart) {
  GuardianAskFacts out{.flows = std::move(flows), .cache = std::move(cache), .refusedToday = {}};
  // A log that ignores the limit still gives no more rows than were asked for.
  const auto count = std::min(rows.size(), static_cast<std::size_t>(kLogRows));
  // The cap is applied before the filter, so refused rows beyond the first kLogRows are not looked
  // at. A row stamped exactly at dayStart counts as today.
  for (std::size_t i = 0; i < count; ++i)
    if (rows[i].refused && rows[i].ts.sinceReference >= dayStart.sinceReference) out.refusedToday.push_back(rows[i]);
  return out;
}

void GuardianAskModel::ask(GuardianQuestion question, Done done) {
  // flows and done are moved along from step to step, so each of these callbacks is good for one
  // call.
  auto afterFlows = guarded([this, question, done = std::move(done)](std::optional<kit::GuardianFlows> flows) mutable {
    cache_ = s_.traffic ? s_.traffic->cachedScores() : kit::GuardianScoreCache{};
    changed_.notify();
    const auto now = s_.now();
    // If the calendar yields no start of day, now takes its place and earlier rows are left out.
    const auto dayStart = s_.calendar.startOfDay(now).value_or(now);
    if (!s_.log) {
      finish(question, std::move(flows), {}, dayStart, std::move(done));
      return;
    }
    s_.log->load(kLogRows, guarded([this, question, flows = std::move(flows), dayStart,
                                    done = std::move(done)](std::vector<GuardStore::Row> rows) mutable {
      finish(question, std::move(flows), std::move(rows), dayStart, std::move(done));
    }));
  });
  if (s_.traffic) s_.traffic->flows(std::move(afterFlows));
  else afterFlows(std::nullopt);
}

void GuardianAskModel::finish(GuardianQuestion question, std::optional<kit::GuardianFlows> flows,
                              std::vector<GuardStore::Row> rows, platform::Date dayStart, Done done) {
  // The published cache: the one the newest gathering read, whichever question it was for.
  const auto gathered = facts(std::move(flows), cache_, rows, dayStart);
  // The answer is in the list before observers and then done are told, so both can already read
  // it.
  answers_.push_back(GuardianAskEngine::answer(question, gathered, context()));
  answered_.notify();
  changed_.notify();
  if (done) done();
}

}  // namespace sarn::app
