// Activation of the tunnel service before a connect. `TunnelActivator` is the system's side (systemd
// starting the daemon's unit, or a child process); `TunnelExtension` submits requests to it and
// turns its answers into outcomes for the tunnel controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace sarn::app {

// The system's answers to one activation request. Every call arrives on the main queue.
class ActivationDelegate {
 public:
  enum class Result { completed, willCompleteAfterReboot };
  using RequestId = std::uint64_t;

  virtual ~ActivationDelegate() = default;
  // The system waits for someone to allow the service; the request stays open.
  virtual void requestNeedsUserApproval(RequestId request) = 0;
  virtual void requestDidFinish(RequestId request, Result result) = 0;
  virtual void requestDidFail(RequestId request, std::string description) = 0;
};

class TunnelActivator {
 public:
  virtual ~TunnelActivator() = default;
  // Submits an activation request for the tunnel service. The delegate must outlive the activator.
  virtual void submit(ActivationDelegate::RequestId request, ActivationDelegate& delegate) = 0;
};

class TunnelExtension final : public ActivationDelegate {
 public:
  struct Outcome {
    enum class Kind { failed, activated, needsApproval, needsReboot };
    Kind kind = Kind::failed;
    std::string text;  // the error's description for failed

    static Outcome failed(std::string t) { return {Kind::failed, std::move(t)}; }
    static Outcome activated() { return {Kind::activated, {}}; }
    static Outcome needsApproval() { return {Kind::needsApproval, {}}; }
    static Outcome needsReboot() { return {Kind::needsReboot, {}}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };
  using OnOutcome = std::function<void(const Outcome&)>;

  explicit TunnelExtension(std::shared_ptr<TunnelActivator> activator) : activator_(std::move(activator)) {}

  // Submits a new request; outcomes go to `onOutcome`, which replaces (without calling) any earlier
  // callback. Answers are not matched to their request: an earlier request's answers reach the
  // newest callback, and the first answer that finishes any request clears the callback.
  void activate(OnOutcome onOutcome);

  void requestNeedsUserApproval(RequestId request) override;
  void requestDidFinish(RequestId request, Result result) override;
  void requestDidFail(RequestId request, std::string description) override;

  // The request submitted last, until one finishes or fails.
  std::optional<RequestId> request() const { return request_; }
  bool hasCallback() const { return static_cast<bool>(onOutcome_); }

 private:
  std::shared_ptr<TunnelActivator> activator_;
  std::optional<RequestId> request_;
  OnOutcome onOutcome_;
  RequestId nextRequest_ = 1;
};

}  // namespace sarn::app
