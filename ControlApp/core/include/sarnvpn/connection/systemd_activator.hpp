// Activation through systemd: the tunnel daemon's unit is started over D-Bus (sd-bus), with
// interactive authorization allowed so that polkit may ask the user. An active unit finishes the
// request; a start that needs an authorization the user does not have asks for approval and keeps
// watching the unit, so that an administrator's later start finishes it; anything else fails with
// the error's text. A restart is never needed.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/connection/tunnel_extension.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class SystemdActivator final : public TunnelActivator {
 public:
  struct Options {
    std::string unit = "sarn-tunneld.service";
    std::optional<std::string> busAddress;  // none: the system bus
  };

  // Answers go to the delegates through `queue`, which must outlive this object.
  SystemdActivator(MainQueue& queue, Options options);
  ~SystemdActivator() override;
  SystemdActivator(const SystemdActivator&) = delete;
  SystemdActivator& operator=(const SystemdActivator&) = delete;

  // The bus is opened and the unit asked for on a thread of the activator's own.
  void submit(ActivationDelegate::RequestId request, ActivationDelegate& delegate) override;

  // The unit's configuration, over the same bus and thread; each answer arrives on the queue.
  struct UnitState {
    std::string loadState;      // "loaded", "not-found", "masked" …
    std::string unitFileState;  // "enabled", "disabled" …
    std::string activeState;    // "active", "inactive" …
  };
  // An empty error with the state, or the error's text.
  using StateDone = std::function<void(std::optional<UnitState>, std::string error)>;
  using CallDone = std::function<void(std::string error)>;
  void readUnit(StateDone done);
  // EnableUnitFiles([unit], runtime false, force true), then StartUnit; polkit may ask.
  void enableAndStart(CallDone done);
  void startUnit(CallDone done);

  class Worker;

 private:
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // answers after this object are dropped
};

}  // namespace sarn::app
