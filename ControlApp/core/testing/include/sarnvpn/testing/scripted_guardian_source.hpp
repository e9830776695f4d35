// A Guardian source that answers from scripts, through the main queue, and logs each request.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/main_queue.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app::testing {

class ScriptedGuardianSource final : public GuardianSource {
 public:
  explicit ScriptedGuardianSource(MainQueue& queue) : queue_(queue) {}

  // Answered in order; none once a script runs out.
  std::deque<std::optional<kit::GuardianSnapshot>> snapshots;
  std::deque<std::optional<std::string>> noteTexts;
  std::vector<std::string> requests;

  using GuardianSource::snapshot;
  void snapshot(std::string_view message, SnapshotDone done) override {
    requests.emplace_back(message);
    auto answer = pop(snapshots);
    queue_.post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
  }
  void notes(NotesDone done) override {
    requests.emplace_back(kNotes);
    auto answer = pop(noteTexts);
    queue_.post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
  }

 private:
  template <typename T>
  static std::optional<T> pop(std::deque<std::optional<T>>& script) {
    if (script.empty()) return std::nullopt;
    auto v = std::move(script.front());
    script.pop_front();
    return v;
  }
  MainQueue& queue_;
};

}  // namespace sarn::app::testing
