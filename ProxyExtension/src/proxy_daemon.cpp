#include <ProxyExtension/proxy_daemon.hpp>

#include <FirewallFlows/daemon_base.hpp>
#include <FirewallFlows/netfilter_flows.hpp>
#include <ProxyExtension/direct_resolver.hpp>
#include <ProxyExtension/proxy_rules.hpp>
#include <ProxyExtension/transparent_proxy_provider.hpp>
#include <platform/linux/daemon_process.hpp>
#include <platform/linux/path_monitor.hpp>
#include <platform/linux/tunnel_network.hpp>
#include <platform/net_marks.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <thread>

namespace sarn::proxy {
namespace {

constexpr std::string_view kLog = TransparentProxyProvider::kLog;
// The tunnel's DNS address: never asked for a direct name.
constexpr std::string_view kTunnelDns = "198.18.0.2";

// Direct names are asked on the physical link, of the link's own servers where systemd-resolved
// keeps them, else of those the machine had before the tunnel.
// Not a coroutine itself: the awaitable of the blocking call owns the name (a lambda coroutine
// taking its arguments by value freed a frame that was not its own when built with GCC 12).
DirectResolver directResolver(rt::Runtime& runtime) {
  return [&runtime](std::string name, PhysicalInterface interface) {
    // The servers are read for each name: resolved and sarn-tunneld change them as links come and go.
    return runtime.blocking([name = std::move(name), interface = std::move(interface)] {
      const auto state = std::filesystem::path(platform::linux_impl::kDefaultStateDirectory);
      const DirectLookup lookup{
          name, interface.name,
          directDnsServers({.upstreamDns = state / platform::linux_impl::kUpstreamDnsFile}, interface.index, kTunnelDns),
          platform::net::kOwnMark};
      return resolveDirect(lookup);
    });
  };
}

}  // namespace

int runProxyCleanup() { return platform::linux_impl::cleanupStatus(kLog, removeProxyRules(defaultProxyRuleNumbers())); }

int runProxyDaemon(const ProxyDaemonOptions& options) {
  // Before any thread: every thread made from here on inherits the blocked stop signals. SIGPIPE
  // is ignored too: the relays splice into sockets whose peer may be gone.
  const platform::linux_impl::StopSignals signals;

  const auto numbers = defaultProxyRuleNumbers();
  // A previous run's wiring goes before anything is set up again.
  if (const auto stale = removeProxyRules(numbers); !stale.empty()) SARN_LOG_WARN(kLog, "stale rules: {}", stale);

  const auto base = flows::DaemonBase::load(options.ownProgramDirectories);
  // Each worker runs a context of its own: a relay and its sockets stay on one thread, so no
  // datagram or chunk is handed between threads on its way through.
  rt::Runtime runtime(options.workers, 1, "proxyd", rt::Layout::PerThread);

  std::error_code ec;
  auto listener = TransparentListener::open(runtime.executor(), "127.0.0.1", 0, ec);
  if (!listener) {
    SARN_LOG_ERROR(kLog, "no transparent listener: {}", ec.message());
    return 1;
  }
  auto listener6 = TransparentListener::open(runtime.executor(), "::1", listener->port(), ec);
  if (!listener6) listener6 = TransparentListener::open(runtime.executor(), "::1", 0, ec);
  if (!listener6) SARN_LOG_WARN(kLog, "no IPv6 transparent listener: {}", ec.message());
  // The provider is made below; the UDP relay asks it through this slot.
  auto lookupSlot = std::make_shared<std::weak_ptr<TransparentProxyProvider>>();
  UdpRelayOptions udpOptions;
  udpOptions.mark = platform::net::kOwnMark;
  // A direct datagram to a mapped address goes to its flow's name, resolved like the TCP relay's.
  udpOptions.resolve = directResolver(runtime);
  const UdpRelay::Lookup udpLookup = [lookupSlot](const std::string& sa, std::uint16_t sp, const std::string& da,
                                                   std::uint16_t dp) -> std::optional<UdpTaken> {
    if (auto p = lookupSlot->lock()) return p->takenUdp(sa, sp, da, dp);
    return std::nullopt;
  };
  // Both families share one port in the rules: the ::1 twin takes the port the kernel picked for
  // 127.0.0.1, which may be taken on ::1, so the pair is picked again a few times.
  std::unique_ptr<UdpRelay> udp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    udp = UdpRelay::open(runtime.executor(), "127.0.0.1", 0, udpOptions, udpLookup, ec);
    if (!udp) {
      SARN_LOG_WARN(kLog, "no UDP relay: {}", ec.message());
      break;
    }
    const auto v6 = udp->listenAlso("::1", udp->port());
    if (!v6) break;
    if (v6 != std::errc::address_in_use || attempt == 7) {
      SARN_LOG_WARN(kLog, "no IPv6 UDP relay: {}", v6.message());
      break;
    }
    udp.reset();
  }
  // Both families share one port in the rules; a v6 listener on another port gets no flows.
  const RelayPorts ports{listener->port(), udp ? udp->port() : std::uint16_t{0}};
  if (listener6 && listener6->port() != ports.tcp) {
    SARN_LOG_WARN(kLog, "IPv6 listener on another port; IPv6 flows are not relayed");
    listener6.reset();
  }

  TransparentProxyProvider::Dependencies deps;
  deps.bundle = base.bundle;
  deps.store = base.store;
  deps.identity = base.identity;
  deps.monitor = std::make_shared<platform::linux_impl::LinuxPathMonitor>();
  // The route, rule and chains go in whole until once they are in place; after that only the
  // queue rule changes.
  deps.applySettings = [numbers, ports, installed = std::make_shared<bool>(false)](bool queueFlows) {
    auto error = *installed ? applyProxyQueueRules(numbers, ports, queueFlows) : applyProxyRules(numbers, ports, queueFlows);
    if (error.empty()) *installed = true;
    return error;
  };
  deps.executor = runtime.executor();
  deps.nextExecutor = [&runtime] { return runtime.next_executor(); };
  deps.relay.halfCloseGrace = options.halfCloseGrace;
  deps.relay.mark = numbers.ownMark;
  deps.relay.live = std::make_shared<std::atomic<std::size_t>>(0);
  deps.relay.resolve = udpOptions.resolve;
  const auto live = deps.relay.live;

  auto notify = base.watchSharedDirectory(kLog);
  deps.notify = notify;
  auto provider = TransparentProxyProvider::create(deps);
  *lookupSlot = provider;
  if (udp) udp->start();
  listener->start([weak = std::weak_ptr(provider)](AcceptedFlow f) {
    if (auto p = weak.lock()) p->handleAccepted(std::move(f));
  });
  if (listener6)
    listener6->start([weak = std::weak_ptr(provider)](AcceptedFlow f) {
      if (auto p = weak.lock()) p->handleAccepted(std::move(f));
    });

  // The queue is read before the rules send flows to it.
  std::string error, warning;
  auto flows = flows::NetfilterFlows::open({.queue = numbers.queue, .logGroup = numbers.logGroup,
                                             .refuseMark = numbers.refuseMark, .takeMark = numbers.takeMark,
                                             .workers = options.workers},
                                            deps.identity, error, warning);
  if (flows) {
    if (!warning.empty()) SARN_LOG_WARN(kLog, "flows carry no host names: {}", warning);
    flows->start([weak = std::weak_ptr(provider)](std::shared_ptr<flows::NewFlow> flow) {
      if (auto p = weak.lock()) p->handleNewFlow(std::move(flow));
      else flow->resume(flows::FlowVerdict::allow);
    });
  } else {
    SARN_LOG_ERROR(kLog, "no flows reach the proxy: {}", error);
  }
  // Without its queue or its rules the proxy would say it is ready while routed apps go out
  // directly: the unit sees a failure instead (exit 1, no READY) and restarts it.
  auto applyError = provider->startProxy();
  if (!flows) applyError = "no queue" + (applyError.empty() ? std::string() : "; " + applyError);
  if (!applyError.empty()) {
    SARN_LOG_ERROR(kLog, "not starting: {}", applyError);
    provider->stopProxy();
    if (udp) udp->stop();
    if (flows) flows->stop();
    if (const auto e = removeProxyRules(numbers); !e.empty()) SARN_LOG_ERROR(kLog, "rules not removed: {}", e);
    listener->stop();
    if (listener6) listener6->stop();
    flows::releaseInOrder(runtime, flows, notify, provider, deps, udp, listener6, listener);
    return 1;
  }

  platform::linux_impl::notifyReady();
  SARN_LOG_INFO(kLog, "relaying taken flows from port {}", ports.tcp);
  signals.waitForStop(kLog);

  // No new flow is taken from here on; the relays already running may finish.
  provider->stopProxy();
  // The UDP relays close with the stop; TCP relays run on until their flows end.
  if (udp) udp->stop();
  if (const auto e = applyProxyQueueRules(numbers, ports, false); !e.empty()) SARN_LOG_ERROR(kLog, "queue rules: {}", e);
  if (flows) flows->stop();
  const auto until = std::chrono::steady_clock::now() + options.stopWait;
  while (live->load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (const auto e = removeProxyRules(numbers); !e.empty()) SARN_LOG_ERROR(kLog, "rules not removed: {}", e);
  listener->stop();
  if (listener6) listener6->stop();
  // The relay and the listeners post their last work to the run time: they go before it stops.
  flows::releaseInOrder(runtime, flows, notify, provider, deps, udp, listener6, listener);
  return 0;
}

}  // namespace sarn::proxy
