// How the firewall controller learns the state of the filter's and the proxy's configuration:
// whether one exists, is enabled and (the proxy) connected. The default never completes a load,
// so the services' states stay unknown, as before a load completes.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sarn::app {

class ExtensionControl {
 public:
  enum class Service { filter, proxy };
  struct Configuration {
    bool enabled = false;
    bool connected = false;  // the proxy's service runs
  };
  struct Loaded {
    std::optional<Configuration> configuration;  // none: there is none
    std::optional<std::string> error;            // the load failed
  };
  using Completion = std::function<void(Loaded)>;

  virtual ~ExtensionControl() = default;
  // Loads the service's configuration; `done` runs on the main queue.
  virtual void load(Service service, Completion done) = 0;
};

class PendingExtensionControl final : public ExtensionControl {
 public:
  void load(Service, Completion) override {}
};

}  // namespace sarn::app
