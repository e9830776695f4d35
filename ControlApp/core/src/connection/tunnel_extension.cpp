/*
 * Turns the answers to an activation request into outcomes for one stored callback. An approval
 * notice leaves that callback in place, while finish and failure consume it, so approval can be
 * reported first and the end of the request later.
 */
#include <sarnvpn/connection/tunnel_extension.hpp>

namespace sarn::app {

void TunnelExtension::activate(OnOutcome onOutcome) {
  onOutcome_ = std::move(onOutcome);
  const RequestId id = nextRequest_++;
  request_ = id;
  if (!activator_) {
    requestDidFail(id, "The tunnel service cannot be started on this computer.");
    return;
  }
  activator_->submit(id, *this);
}

void TunnelExtension::requestNeedsUserApproval(RequestId) {
  // The request and the callback stay: an approval given later still finishes this connect.
  if (auto cb = onOutcome_) cb(Outcome::needsApproval());
}

void TunnelExtension::requestDidFinish(RequestId, Result result) {
  request_.reset();
  // Moved out and cleared before the call, so a callback that calls activate again does not lose
  // the one it has just stored.
  auto cb = std::move(onOutcome_);
  onOutcome_ = nullptr;
  if (cb) cb(result == Result::willCompleteAfterReboot ? Outcome::needsReboot() : Outcome::activated());
}

void TunnelExtension::requestDidFail(RequestId, std::string description) {
  request_.reset();
  auto cb = std::move(onOutcome_);
  onOutcome_ = nullptr;
  if (cb) cb(Outcome::failed(std::move(description)));
}

}  // namespace sarn::app
