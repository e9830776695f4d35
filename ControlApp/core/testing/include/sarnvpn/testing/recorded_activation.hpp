// An activation delegate that writes down each answer as a line ("finished 1", "approval 2",
// "failed 3: text"), in the order they came.
#pragma once

#include <sarnvpn/connection/tunnel_extension.hpp>

#include <string>
#include <vector>

namespace sarn::app::testing {

class RecordedActivation final : public ActivationDelegate {
 public:
  void requestNeedsUserApproval(RequestId id) override { seen.push_back("approval " + std::to_string(id)); }
  void requestDidFinish(RequestId id, Result r) override {
    seen.push_back((r == Result::completed ? "finished " : "reboot ") + std::to_string(id));
  }
  void requestDidFail(RequestId id, std::string text) override { seen.push_back("failed " + std::to_string(id) + ": " + text); }
  std::vector<std::string> seen;
};

}  // namespace sarn::app::testing
