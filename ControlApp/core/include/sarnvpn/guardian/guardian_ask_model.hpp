// The Ask sheet's conversation: each question gathers its own facts (the tunnel's flow report, the
// score cache, today's refused rows), is answered by the question engine and appended. Asks are
// not serialised: answers arrive in the order their gathering finishes. Main queue only; the
// source's and the log's completions come there. An ask that finishes after the model is gone
// changes nothing.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_ask_engine.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sarn::app {

class GuardianAskModel {
 public:
  static constexpr std::int64_t kLogRows = 200;
  using Done = std::function<void()>;

  struct Services {
    // The tunnel's flows and the score cache, first-party entries already left out; null: no
    // report and an empty cache.
    std::shared_ptr<GuardianTrafficSource> traffic;
    std::shared_ptr<GuardStore> log;  // null: no refused rows
    kit::Calendar calendar = kit::Calendar::current();
    std::function<platform::Date()> now;  // default: the clock
    const kit::Localizer* texts = nullptr;        // default: the process's
    const kit::LocaleFormats* formats = nullptr;  // default: the process's
    std::string displayName;
    // Default: whether the profile store knows the id.
    std::function<bool(std::string_view)> isProfile;
    // The configuration's protection categories; default: none.
    std::function<std::map<std::string, int>()> categories;
    std::function<std::string()> newId;  // default: random UUIDs
  };

  explicit GuardianAskModel(Services services);
  ~GuardianAskModel();
  GuardianAskModel(const GuardianAskModel&) = delete;
  GuardianAskModel& operator=(const GuardianAskModel&) = delete;

  // Oldest first; only ever appended to.
  const std::vector<GuardianAnswer>& answers() const { return answers_; }
  // The scores of the last gathering to read them; empty at first.
  const kit::GuardianScoreCache& cache() const { return cache_; }

  // Gathers, answers and appends; `done` runs after the append (not when the model is gone).
  void ask(GuardianQuestion question, Done done = {});

  // The engine's context as of now.
  GuardianAskEngine::Context context() const;

  // The facts of one gathering from what the source and the log gave: the report, the cache and
  // the refused rows at or after `dayStart`, in their order, at most the first kLogRows looked at.
  static GuardianAskFacts facts(std::optional<kit::GuardianFlows> flows, kit::GuardianScoreCache cache,
                                const std::vector<GuardStore::Row>& rows, platform::Date dayStart);

  // Emitted after each published cache and each appended answer.
  Signal& changed() { return changed_; }
  // Emitted after each appended answer only.
  Signal& answered() { return answered_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  void finish(GuardianQuestion question, std::optional<kit::GuardianFlows> flows, std::vector<GuardStore::Row> rows,
              platform::Date dayStart, Done done);

  Services s_;
  std::vector<GuardianAnswer> answers_;
  kit::GuardianScoreCache cache_;
  Signal changed_;
  Signal answered_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
