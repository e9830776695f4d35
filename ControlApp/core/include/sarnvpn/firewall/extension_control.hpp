// How the firewall controller reaches the filter's and the proxy's configuration: whether one
// exists, is enabled and (the proxy) connected; saving it enabled (which starts the service) and
// starting the proxy. The default never completes a load, so the services' states stay unknown,
// as before a load completes.
#pragma once

#include <sarnvpn/shell/app_services.hpp>

#include <functional>
#include <optional>
#include <string>

namespace sarn::app {

class ExtensionControl {
 public:
  using Service = MacFirewall::Service;
  struct Configuration {
    bool enabled = false;
    bool connected = false;  // the proxy's service runs
  };
  struct Loaded {
    std::optional<Configuration> configuration;  // none: there is none
    std::optional<std::string> error;            // the load failed
  };
  using Completion = std::function<void(Loaded)>;
  // None when it worked, else the error's text.
  using Done = std::function<void(std::optional<std::string>)>;

  virtual ~ExtensionControl() = default;
  // Each completion runs on the main queue.
  virtual void load(Service service, Completion done) = 0;
  // Creates the configuration when there is none and saves it enabled.
  virtual void saveEnabled(Service service, Done done) = 0;
  // Starts the proxy's service ("its tunnel").
  virtual void start(Service service, Done done) = 0;
};

class PendingExtensionControl final : public ExtensionControl {
 public:
  void load(Service, Completion) override {}
  void saveEnabled(Service, Done) override {}
  void start(Service, Done) override {}
};

}  // namespace sarn::app
