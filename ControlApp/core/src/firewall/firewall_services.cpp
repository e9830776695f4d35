/*
 * Connects the firewall controller to the programs behind its filter and proxy, each run either as
 * a systemd unit or as a child process. The two configuration classes translate either form into
 * the same load, save and start completions, where an empty error string becomes no error.
 * FirewallStack::make() picks the form per service and gives the activator and the configuration
 * the same underlying object, so the status read later is that of the program the activation
 * started.
 */
#include <sarnvpn/firewall/firewall_services.hpp>

namespace sarn::app {

using Loaded = ExtensionControl::Loaded;

void SystemdServiceConfiguration::load(ExtensionControl::Completion done) {
  unit_->readUnit([done = std::move(done)](std::optional<SystemdActivator::UnitState> state, const std::string& error) {
    // An empty error without a state is still a failure, reported as "no answer".
    if (!error.empty() || !state) return done(Loaded{.error = error.empty() ? "no answer" : error});
    // A unit that is not loaded (not found, masked) has no configuration to turn on.
    if (state->loadState != "loaded") return done(Loaded{});
    // Just the exact words count: a unit file state such as "static" gives enabled = false. An
    // enabled unit that is stopped gives enabled = true and connected = false.
    done(Loaded{.configuration = ExtensionControl::Configuration{.enabled = state->unitFileState == "enabled",
                                                                  .connected = state->activeState == "active"}});
  });
}

// Enables and starts in one step, so the filter needs no separate start() afterwards.
void SystemdServiceConfiguration::saveEnabled(ExtensionControl::Done done) {
  unit_->enableAndStart([done = std::move(done)](const std::string& error) {
    done(error.empty() ? std::nullopt : std::optional(error));
  });
}

void SystemdServiceConfiguration::start(ExtensionControl::Done done) {
  unit_->startUnit([done = std::move(done)](const std::string& error) {
    done(error.empty() ? std::nullopt : std::optional(error));
  });
}

void ChildServiceConfiguration::load(ExtensionControl::Completion done) {
  // Sampled now but delivered through the queue, so done gets this value even if the child exits
  // in between.
  const bool running = child_->pid().has_value();
  queue_.post([done = std::move(done), running] {
    done(Loaded{.configuration = ExtensionControl::Configuration{.enabled = running, .connected = running}});
  });
}

// A child has nothing to save: it is on while it runs, which its activation started.
void ChildServiceConfiguration::saveEnabled(ExtensionControl::Done done) {
  const bool running = child_->pid().has_value();
  queue_.post([done = std::move(done), running, program = program_] {
    done(running ? std::nullopt : std::optional(program + " is not running"));
  });
}

std::unique_ptr<LiveMacFirewall> FirewallStack::make(MainQueue& queue, Parts parts) {
  const auto brand = parts.brand ? parts.brand : kit::BrandRuntime::shared();
  std::shared_ptr<TunnelActivator> activators[2];
  std::shared_ptr<ServiceConfiguration> configurations[2];
  // For each service the first key names a program and the second a unit; index 0 is the filter
  // and 1 the proxy, here and in the arrays around it.
  const std::pair<const char*, const char*> keys[2] = {{"SarnFilterDaemon", "SarnFilterUnit"}, {"SarnProxyDaemon", "SarnProxyUnit"}};
  const std::string_view units[2] = {kDefaultFilterUnit, kDefaultProxyUnit};
  for (int i = 0; i < 2; ++i) {
    // A program named by the brand wins over a unit. Without one, the brand's unit name is used,
    // or else the default from units.
    if (const auto program = brand->infoString(keys[i].first)) {
      auto child = std::make_shared<ChildProcessActivator>(queue, ChildProcessActivator::Options{.argv = {*program}, .output = "/dev/null"});
      activators[i] = child;
      configurations[i] = std::make_shared<ChildServiceConfiguration>(queue, child, *program);
    } else {
      auto unit = std::make_shared<SystemdActivator>(
          queue, SystemdActivator::Options{.unit = brand->infoString(keys[i].second).value_or(std::string(units[i]))});
      activators[i] = unit;
      configurations[i] = std::make_shared<SystemdServiceConfiguration>(unit);
    }
  }
  auto store = std::make_shared<const firewall::FirewallStore>(brand);
  // The initializers run in the order written: .apps reads the language from parts.texts before
  // .texts moves it away.
  return std::make_unique<LiveMacFirewall>(LiveMacFirewall::Services{
      .queue = &queue,
      .store = store,
      .group = brand->appGroup(),
      .notify = std::move(parts.notify),
      .defaults = [brand] { return brand->defaults(); },
      .notifier = parts.notifier,
      .apps = std::make_shared<XdgAppDirectory>(kit::BrandRuntime::processEnvironment,
                                                parts.texts ? parts.texts->language() : kit::Localizer::shared().language()),
      .extensions = std::make_shared<FirewallServices>(configurations[0], configurations[1]),
      .filterActivator = activators[0],
      .proxyActivator = activators[1],
      .displayName = brand->displayName(),
      .texts = std::move(parts.texts),
  });
}

}  // namespace sarn::app
