// A Guardian source that answers from scripts, through the main queue, and logs each request; and
// a traffic source whose requests wait until the test releases their answers one by one.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/main_queue.hpp>

#include <deque>
#include <functional>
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

// Answers every message, through the main queue, with the snapshot it holds at the time of asking
// (none: no answer), and logs the messages; notes are none.
class AnsweringGuardianSource final : public GuardianSource {
 public:
  explicit AnsweringGuardianSource(MainQueue& queue) : queue_(queue) {}

  std::optional<kit::GuardianSnapshot> current;
  std::vector<std::string> requests;

  using GuardianSource::snapshot;
  void snapshot(std::string_view message, SnapshotDone done) override {
    requests.emplace_back(message);
    queue_.post([done = std::move(done), answer = current]() mutable { done(std::move(answer)); });
  }
  void notes(NotesDone done) override {
    requests.emplace_back(kNotes);
    queue_.post([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  MainQueue& queue_;
};

// Holds each request until the test answers it (in order of asking, per kind); the answer is posted
// to the main queue. Counts what it was asked.
class HeldGuardianTrafficSource final : public GuardianTrafficSource {
 public:
  explicit HeldGuardianTrafficSource(MainQueue& queue) : queue_(queue) {}

  kit::GuardianScoreCache cache;  // what cachedScores() gives
  int cacheReads = 0;
  int scoreNows = 0;
  std::deque<FlowsDone> flowRequests;
  std::deque<FlowsDone> clearRequests;
  std::deque<ScanDone> scanRequests;
  std::vector<std::vector<kit::GuardianFlow>> scans;  // the flows of every scan, in order

  void flows(FlowsDone done) override { flowRequests.push_back(std::move(done)); }
  void clear(FlowsDone done) override { clearRequests.push_back(std::move(done)); }
  void scoreNow() override { ++scoreNows; }
  kit::GuardianScoreCache cachedScores() override {
    ++cacheReads;
    return cache;
  }
  void scan(std::vector<kit::GuardianFlow> flows, ScanDone done) override {
    scans.push_back(std::move(flows));
    scanRequests.push_back(std::move(done));
  }

  // Answers the oldest waiting request of its kind; false when none waits.
  bool answerFlows(std::optional<kit::GuardianFlows> reply) { return answer(flowRequests, std::move(reply)); }
  bool answerClear(std::optional<kit::GuardianFlows> reply) { return answer(clearRequests, std::move(reply)); }
  bool answerScan(ScanResult result) { return answer(scanRequests, std::move(result)); }

 private:
  template <typename Done, typename Reply>
  bool answer(std::deque<Done>& waiting, Reply reply) {
    if (waiting.empty()) return false;
    queue_.post([done = std::move(waiting.front()), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    waiting.pop_front();
    return true;
  }
  MainQueue& queue_;
};

}  // namespace sarn::app::testing
