#include "TunnelExtension/tunnel_daemon.hpp"

#include "TunnelExtension/daemon_support.hpp"
#include "TunnelExtension/guardian_passes.hpp"
#include "TunnelExtension/provider_work.hpp"
#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/tunnel_control.hpp"
#include "TunnelExtension/tunnel_service.hpp"
#include "TunnelExtension/wgtcp_profile_file.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/redaction.hpp>
#include <platform/linux/hosts_pinning.hpp>
#include <platform/tunnel_control/server.hpp>
#include <runtime/log.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>

namespace sarn::tunnel {
namespace {

namespace li = platform::linux_impl;
constexpr const char* kLog = "sarn-tunneld";
// How long the daemon waits at its end for engine starts still under way.
constexpr auto kEngineThreadsGrace = std::chrono::seconds(5);
constexpr auto kClosingGrace = std::chrono::seconds(2);

li::LinuxTunnelNetwork::Options networkOptionsOf(const DaemonOptions& options) {
  li::LinuxTunnelNetwork::Options out;
  out.stateDirectory = options.stateDirectory;
  out.dns = options.dns;
  return out;
}

}  // namespace

int runCleanup(const DaemonOptions& options) {
  std::string why;
  // A running daemon owns its journal: undoing it under the daemon would tear down its tunnel.
  const auto lock = InstanceLock::acquire(options.stateDirectory, why);
  if (!lock) {
    SARN_LOG_ERROR(kLog, "nothing undone: {}", why);
    return 1;
  }
  li::LinuxTunnelNetwork(networkOptionsOf(options)).recover();
  return 0;
}

int runDaemon(const DaemonOptions& options) {
  const auto brand = kit::BrandRuntime::shared();
  // The app reaches the daemon only through the shared directory.
  const auto sharedDirectory = brand->sharedDirectory();
  if (!sharedDirectory) {
    SARN_LOG_ERROR(kLog, "the shared directory of {} is not usable; nothing to serve", brand->appGroup());
    return 1;
  }

  // One daemon per machine.
  std::optional<InstanceLock> lock;
  if (::mkdir(options.stateDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
    SARN_LOG_WARN(kLog, "cannot create the state directory {}; a start will fail", options.stateDirectory.string());
  } else {
    std::string why;
    lock = InstanceLock::acquire(options.stateDirectory, why);
    if (!lock) {
      SARN_LOG_ERROR(kLog, "{}", why);
      return 1;
    }
  }

  // The WireGuard-over-TCP profile lives in the state directory alone; one an earlier version left
  // in the group-readable settings loses its secrets now.
  const auto wgtcpProfile = std::make_shared<const WgtcpProfileFile>(options.stateDirectory);
  if (const auto store = brand->defaults(); store && kit::removeWgtcpSecrets(*store))
    SARN_LOG_WARN(kLog, "removed a WireGuard-over-TCP private key left in the shared settings");

  li::LinuxTunnelNetwork network(networkOptionsOf(options));
  // A daemon that died left routing and DNS behind: undo them before anything else.
  network.recover();

  std::optional<li::HostsPinning> pinning;
  if (options.mountNamespaceError.empty()) {
    pinning.emplace(li::HostsPinning::Options{"/etc/hosts", options.stateDirectory / "hosts", li::HostsPinning::systemResolve});
  } else {
    SARN_LOG_WARN(kLog, "exit names are not pinned: {}", options.mountNamespaceError);
  }

  // The pools outlive the main queue: handlers still queued there at the end hold objects (the
  // service, providers) whose strands run on the pools.
  asio::thread_pool queuePool(2);
  // The global utility queue: health checks, one-time jobs and the exit test's request.
  asio::thread_pool utility(3);
  asio::thread_pool systemThreads(4);
  asio::io_context mainQueue;
  auto work = asio::make_work_guard(mainQueue);
  EngineThreads engineThreads;
  KitTunnelEngines engines;
  Tun2SocksWrapper& bridge = Tun2SocksWrapper::shared();
  std::atomic<int> exitStatus{0};
  // Ends serving on the main queue; the server exists from below on.
  std::shared_ptr<platform::TunnelControlServer> server;
  const auto end = [&] {
    if (server) server->close();
    work.reset();
    mainQueue.stop();
  };

  TunnelService::Dependencies deps;
  deps.network = &network;
  deps.systemThreads = systemThreads.get_executor();
  deps.beforeStart = [&] {
    if (!pinning) return;
    const auto store = brand->defaults();
    const auto names = exitNames(store ? store->stringForKey("config") : std::nullopt, wgtcpProfile->load());
    if (auto error = pinning->pin(names); !error.empty()) SARN_LOG_ERROR(kLog, "exit names not pinned: {}", error);
  };
  deps.bridgeRunning = [&] { return bridge.running(); };
  deps.fatal = [&](int status) {
    exitStatus = status;
    asio::post(mainQueue, end);
  };
  const auto echoMissingReported = std::make_shared<std::atomic<bool>>(false);
  deps.makeProvider = [&](std::shared_ptr<platform::PacketTunnelHost> host) {
    ProviderEnvironment env;
    env.brand = brand;
    env.host = std::move(host);
    env.engines = &engines;
    env.bridge = &bridge;
    env.threads = &engineThreads;
    env.mainQueue = mainQueue.get_executor();
    env.queuePool = queuePool.get_executor();
    env.systemLog = syslogSink();
    env.wgtcpProfile = [wgtcpProfile] {
      std::string error;
      auto profile = wgtcpProfile->load(&error);
      if (!error.empty()) SARN_LOG_ERROR(kLog, "the WireGuard-over-TCP profile cannot be read: {}", error);
      return profile;
    };
    ProviderWork::Options workOptions;
    workOptions.utility = utility.get_executor();
    workOptions.echoURL = brand->infoString("SarnExitEchoURL");
    workOptions.echoMissingReported = echoMissingReported;
    workOptions.guardian.passes = std::make_shared<TunnelGuardianPasses>(utility.get_executor());
    if (options.periods) {
      auto& t = workOptions.timing;
      t.healthInterval = t.heartbeatInterval = t.statsLineDelay = t.exitTestDelay = *options.periods;
    }
    auto work = ProviderWork::create(std::move(workOptions));
    env.hooks = work;
    auto provider = SarnSocketPacketTunnelProvider::create(std::move(env));
    work->attach(provider);
    return provider;
  };
  const auto service = TunnelService::create(std::move(deps));

  const auto control = std::make_shared<TunnelControl>(
      service, std::make_shared<platform::TunnelPreferencesStore>(*sharedDirectory), brand->tunnelBundleID(),
      systemThreads.get_executor(), wgtcpProfile);
  auto listened = platform::TunnelControlServer::listen(mainQueue.get_executor(), control, {*sharedDirectory});
  if (!listened) {
    SARN_LOG_ERROR(kLog, "cannot serve the control socket: {}", listened.failure().message);
    return 1;
  }
  server = listened.value();
  // The server holds the handler: the handler's way back to it must not keep it.
  control->setPublisher([weak = std::weak_ptr(server)](std::string identifier, platform::TunnelStatus status) {
    if (auto published = weak.lock()) published->publishStatus(std::move(identifier), std::move(status));
  });
  server->start();

  asio::signal_set signals(mainQueue, SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& ec, int signal) {
    if (ec) return;
    SARN_LOG_INFO(kLog, "signal {}: stopping", signal);
    notifyStopping();
    service->shutdown(platform::StopReason::providerDisabled, [&] { asio::post(mainQueue, end); });
  });

  notifyReady();
  SARN_LOG_INFO(kLog, "serving");
  mainQueue.run();
  // The server's close and the operations it cancels run to their end (their coroutines hold the
  // server), for a bounded time.
  mainQueue.restart();
  mainQueue.run_for(kClosingGrace);

  // The tunnel is down (or its bridge is stuck and the process must end): let the rest finish.
  systemThreads.join();
  queuePool.join();
  utility.join();
  if (!engineThreads.waitIdle(kEngineThreadsGrace))
    SARN_LOG_WARN(kLog, "{} engine start(s) still under way at exit", engineThreads.running());
  return exitStatus.load();
}

}  // namespace sarn::tunnel
