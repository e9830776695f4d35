// The firewall services' configurations on Linux, behind ExtensionControl: a systemd unit (its
// file state is "enabled", the service runs while the unit is "active"; saving enables the unit
// file and starts the unit, polkit allowed to ask) or, where a program is named instead, a child
// process that counts as enabled and running while it runs.
#pragma once

#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/systemd_activator.hpp>
#include <sarnvpn/firewall/extension_control.hpp>
#include <sarnvpn/firewall/live_mac_firewall.hpp>

#include <memory>

namespace sarn::app {

class ServiceConfiguration {
 public:
  virtual ~ServiceConfiguration() = default;
  virtual void load(ExtensionControl::Completion done) = 0;
  virtual void saveEnabled(ExtensionControl::Done done) = 0;
  virtual void start(ExtensionControl::Done done) = 0;
};

class SystemdServiceConfiguration final : public ServiceConfiguration {
 public:
  explicit SystemdServiceConfiguration(std::shared_ptr<SystemdActivator> unit) : unit_(std::move(unit)) {}
  void load(ExtensionControl::Completion done) override;
  void saveEnabled(ExtensionControl::Done done) override;
  void start(ExtensionControl::Done done) override;

 private:
  std::shared_ptr<SystemdActivator> unit_;
};

class ChildServiceConfiguration final : public ServiceConfiguration {
 public:
  ChildServiceConfiguration(MainQueue& queue, std::shared_ptr<ChildProcessActivator> child, std::string program)
      : queue_(queue), child_(std::move(child)), program_(std::move(program)) {}
  void load(ExtensionControl::Completion done) override;
  void saveEnabled(ExtensionControl::Done done) override;
  void start(ExtensionControl::Done done) override { saveEnabled(std::move(done)); }

 private:
  MainQueue& queue_;
  std::shared_ptr<ChildProcessActivator> child_;
  std::string program_;
};

class FirewallServices final : public ExtensionControl {
 public:
  FirewallServices(std::shared_ptr<ServiceConfiguration> filter, std::shared_ptr<ServiceConfiguration> proxy)
      : filter_(std::move(filter)), proxy_(std::move(proxy)) {}
  void load(Service s, Completion done) override { of(s).load(std::move(done)); }
  void saveEnabled(Service s, Done done) override { of(s).saveEnabled(std::move(done)); }
  void start(Service s, Done done) override { of(s).start(std::move(done)); }

 private:
  ServiceConfiguration& of(Service s) { return s == Service::filter ? *filter_ : *proxy_; }
  std::shared_ptr<ServiceConfiguration> filter_, proxy_;
};

// The installed controller: the brand's shared directory and bundle keys ("SarnFilterUnit",
// "SarnProxyUnit", or "SarnFilterDaemon", "SarnProxyDaemon" naming a program to run instead).
struct FirewallStack {
  static constexpr std::string_view kDefaultFilterUnit = "sarn-filterd.service";
  static constexpr std::string_view kDefaultProxyUnit = "sarn-proxyd.service";
  struct Parts {
    std::shared_ptr<kit::BrandRuntime> brand;
    std::shared_ptr<platform::NotifyCenter> notify;
    std::shared_ptr<const kit::Localizer> texts;
    MacAskNotifier* notifier = nullptr;
  };
  static std::unique_ptr<LiveMacFirewall> make(MainQueue& queue, Parts parts);
};

}  // namespace sarn::app
