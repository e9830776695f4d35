#include "TunnelExtension/tunnel_service.hpp"

#include <runtime/log.hpp>

#include <asio/post.hpp>

namespace sarn::tunnel {
namespace {
constexpr const char* kLog = "tunnel::service";
// The exit status of a daemon whose packet bridge never returned from its stop.
constexpr int kBridgeStuckExit = 3;
}  // namespace

// One start of a provider, up to the end of its stop.
struct TunnelService::Run {
  std::shared_ptr<platform::PacketTunnelProvider> provider;
  std::shared_ptr<RunHost> host;
  bool stopRequested = false;
  std::optional<platform::VpnError> failure;  // becomes the status's last error
  // Network settings are applied under this lock; once `ended`, never again.
  std::mutex networkMutex;
  bool ended = false;
};

// The host the run's provider calls. Calls after the run ended change nothing.
class TunnelService::RunHost final : public platform::PacketTunnelHost {
 public:
  RunHost(std::weak_ptr<TunnelService> service, std::weak_ptr<Run> run, nlohmann::json providerConfiguration,
          platform::TunnelNetwork* network, asio::any_io_executor threads)
      : service_(std::move(service)),
        run_(std::move(run)),
        providerConfiguration_(std::move(providerConfiguration)),
        network_(network),
        threads_(std::move(threads)) {}

  nlohmann::json providerConfiguration() const override { return providerConfiguration_; }

  void setTunnelNetworkSettings(platform::PacketTunnelNetworkSettings settings,
                                platform::ErrorCompletion completion) override {
    asio::post(threads_, [run = run_, network = network_, settings = std::move(settings),
                          completion = std::move(completion)]() mutable {
      std::string error = "The tunnel has stopped";
      if (auto r = run.lock()) {
        std::lock_guard lock(r->networkMutex);
        if (!r->ended) error = network->apply(settings);
      }
      if (error.empty()) {
        completion(std::nullopt);
      } else {
        completion(platform::VpnError{std::string(platform::kTunnelProviderErrorDomain),
                                      platform::kTunnelProviderNetworkSettingsFailed, error});
      }
    });
  }

  void cancelTunnelWithError(std::optional<platform::VpnError> error) override {
    auto service = service_.lock();
    auto run = run_.lock();
    if (service && run) service->cancelled(run, std::move(error));
  }

  std::optional<std::string> tunnelInterfaceName(int fd) const override { return network_->interfaceName(fd); }

 private:
  std::weak_ptr<TunnelService> service_;
  std::weak_ptr<Run> run_;
  nlohmann::json providerConfiguration_;
  platform::TunnelNetwork* network_;
  asio::any_io_executor threads_;
};

std::shared_ptr<TunnelService> TunnelService::create(Dependencies dependencies) {
  return std::shared_ptr<TunnelService>(new TunnelService(std::move(dependencies)));
}

TunnelService::TunnelService(Dependencies dependencies)
    : deps_(std::move(dependencies)), notifications_("tunnel.status", deps_.systemThreads) {}

double TunnelService::now() const { return std::chrono::duration<double>(deps_.clock().time_since_epoch()).count(); }

TunnelStatus TunnelService::status() const {
  std::lock_guard lock(mutex_);
  return info_;
}

bool TunnelService::running() const {
  std::lock_guard lock(mutex_);
  return run_ != nullptr;
}

void TunnelService::observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void TunnelService::setStatusLocked(TunnelStatus info) {
  if (info == info_) return;
  info_ = std::move(info);
  // Posted under the lock, so observers see the changes in the order they happened.
  notifications_.async([observers = observers_, info = info_] {
    for (const auto& observer : observers) observer(info);
  });
}

void TunnelService::start(nlohmann::json providerConfiguration, std::optional<nlohmann::json> options) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    if (run_) {
      if (run_->stopRequested) restart_.emplace(std::move(providerConfiguration), std::move(options));
      return;
    }
    run = std::make_shared<Run>();
    run->host = std::make_shared<RunHost>(weak_from_this(), run, std::move(providerConfiguration), deps_.network,
                                          deps_.systemThreads);
    // Made under the lock: a start that changes nothing must not make one (its creation empties
    // the log of the tunnel that runs).
    run->provider = deps_.makeProvider(run->host);
    run_ = run;
    setStatusLocked({VpnStatus::connecting, std::nullopt, info_.lastError});
  }
  asio::post(deps_.systemThreads, [self = shared_from_this(), run, options = std::move(options)]() mutable {
    {
      // What a run that died without its teardown left is undone first.
      std::lock_guard lock(run->networkMutex);
      if (!run->ended) self->deps_.network->recover();
    }
    if (self->deps_.beforeStart) self->deps_.beforeStart();
    run->provider->startTunnel(std::move(options), [self, run](std::optional<platform::VpnError> error) {
      self->startCompleted(run, std::move(error));
    });
  });
}

void TunnelService::startCompleted(const std::shared_ptr<Run>& run, std::optional<platform::VpnError> error) {
  std::lock_guard lock(mutex_);
  if (run_ != run || run->stopRequested) return;
  if (!error) {
    setStatusLocked({VpnStatus::connected, platform::Date::fromUnix(now()), info_.lastError});
    return;
  }
  SARN_LOG_INFO(kLog, "the start failed ({} {}: {}); stopping the provider", error->domain, error->code,
                error->description);
  // A failed start leaves nothing running: the provider's stop ends its engines and bridge.
  run->failure = std::move(error);
  beginStopLocked(run, platform::StopReason::providerFailed);
}

void TunnelService::cancelled(const std::shared_ptr<Run>& run, std::optional<platform::VpnError> error) {
  std::lock_guard lock(mutex_);
  if (run_ != run || run->stopRequested) return;
  run->failure = std::move(error);
  beginStopLocked(run, platform::StopReason::providerFailed);
}

void TunnelService::stop(platform::StopReason reason) {
  std::lock_guard lock(mutex_);
  restart_.reset();
  if (!run_ || run_->stopRequested) return;
  beginStopLocked(run_, reason);
}

void TunnelService::beginStopLocked(const std::shared_ptr<Run>& run, platform::StopReason reason) {
  run->stopRequested = true;
  setStatusLocked({VpnStatus::disconnecting, std::nullopt, info_.lastError});
  asio::post(deps_.systemThreads, [self = shared_from_this(), run, reason] {
    run->provider->stopTunnel(reason, [self, run] {
      asio::post(self->deps_.systemThreads, [self, run] { self->stopCompleted(run); });
    });
  });
}

void TunnelService::stopCompleted(const std::shared_ptr<Run>& run) {
  // A bridge that never returned may still use the interface's descriptor: the network settings
  // go, the interface stays open, and the process ends so nothing is left half-stopped.
  const bool bridgeStuck = deps_.bridgeRunning && deps_.bridgeRunning();
  {
    std::lock_guard lock(run->networkMutex);
    run->ended = true;
    deps_.network->teardown(bridgeStuck);
  }
  std::vector<std::function<void()>> idle;
  std::optional<std::pair<nlohmann::json, std::optional<nlohmann::json>>> restart;
  {
    std::lock_guard lock(mutex_);
    if (run_ != run) return;
    run_.reset();
    setStatusLocked({VpnStatus::disconnected, std::nullopt, run->failure});
    if (bridgeStuck) restart_.reset();
    restart = std::move(restart_);
    restart_.reset();
    idle.swap(whenIdle_);
  }
  if (bridgeStuck) {
    SARN_LOG_ERROR(kLog, "the packet bridge did not return; the tunnel interface stays open and the daemon ends");
    if (deps_.fatal) deps_.fatal(kBridgeStuckExit);
  }
  for (auto& done : idle) done();
  if (restart) start(std::move(restart->first), std::move(restart->second));
}

bool TunnelService::sendMessage(std::string data, std::function<void(std::optional<std::string>)> reply) {
  std::shared_ptr<platform::PacketTunnelProvider> provider;
  {
    std::lock_guard lock(mutex_);
    if (!run_ || !run_->provider) return false;
    provider = run_->provider;
  }
  // A message the provider only queues needs no worker of its own: the hand-off would cost a
  // wake-up on every poll of the app.
  if (provider->queuesAppMessageOnly(data)) {
    provider->handleAppMessage(std::move(data), std::move(reply));
    return true;
  }
  asio::post(deps_.systemThreads, [provider, data = std::move(data), reply = std::move(reply)]() mutable {
    provider->handleAppMessage(std::move(data), std::move(reply));
  });
  return true;
}

void TunnelService::shutdown(platform::StopReason reason, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    restart_.reset();
    if (run_) {
      whenIdle_.push_back(std::move(done));
      if (!run_->stopRequested) beginStopLocked(run_, reason);
      return;
    }
  }
  done();
}

}  // namespace sarn::tunnel
