// Doubles of the home card's tests: a tunnel that records every raw message and holds its answer
// until the test releases it (or answers none at once while "gone"), and a profile source whose
// list refreshes wait for the test.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_profiles.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app::testing {

class RecordingTunnel final : public GuardianSource {
 public:
  using RawDone = std::function<void(std::optional<Bytes>)>;
  bool gone = false;  // no tunnel: nothing recorded, none answered at once
  std::vector<std::string> sent;
  std::deque<RawDone> waiting;

  void snapshot(std::string_view, SnapshotDone done) override { done(std::nullopt); }
  void notes(NotesDone done) override { done(std::nullopt); }
  void raw(std::string_view message, RawDone done) override {
    if (gone) {
      done(std::nullopt);
      return;
    }
    sent.emplace_back(message);
    waiting.push_back(std::move(done));
  }
  // Answers the oldest waiting message with `reply`; false when none waits.
  bool answer(std::optional<Bytes> reply = Bytes{}) {
    if (waiting.empty()) return false;
    auto done = std::move(waiting.front());
    waiting.pop_front();
    done(std::move(reply));
    return true;
  }
};

class HeldProfiles final : public GuardianProfileSource {
 public:
  std::deque<std::function<void()>> refreshes;
  int refreshCount = 0;
  void isTunnelReachable(std::function<void(bool)> done) override { done(true); }
  void refreshEnabledLists(std::function<void()> done) override {
    ++refreshCount;
    refreshes.push_back(std::move(done));
  }
  void setEnabled(std::string, bool, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  bool release() {
    if (refreshes.empty()) return false;
    auto done = std::move(refreshes.front());
    refreshes.pop_front();
    done();
    return true;
  }
};

}  // namespace sarn::app::testing
