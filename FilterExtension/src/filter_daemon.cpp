#include <FilterExtension/filter_daemon.hpp>

#include <FilterExtension/filter_rules.hpp>
#include <FilterExtension/netfilter_flows.hpp>
#include <FilterExtension/protect_score_file.hpp>
#include <FilterExtension/protect_scorer.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/linux/process_inspector.hpp>
#include <platform/linux/shared_directory.hpp>
#include <platform/net_marks.hpp>
#include <platform/shared_file.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <systemd/sd-daemon.h>

#include <csignal>
#include <pthread.h>

namespace sarn::filter {
namespace {

constexpr std::string_view kLog = FilterDataProvider::kLog;

std::shared_ptr<const platform::BundleInfo> loadBundle() {
  // A missing or unreadable bundle gives the defaults of every key.
  auto bundle = platform::linux_impl::PlistBundleInfo::load(platform::linux_impl::PlistBundleInfo::defaultPath());
  if (bundle) return bundle;
  return std::make_shared<platform::linux_impl::PlistBundleInfo>();
}

}  // namespace

int runCleanup() {
  const auto error = removeFilterRules();
  if (error.empty()) return 0;
  SARN_LOG_ERROR(kLog, "cleanup failed: {}", error);
  return 1;
}

int runDaemon(const DaemonOptions& options) {
  // Signals are taken by sigwait below; every thread made from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const auto bundle = loadBundle();
  auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::linux_impl::LinuxSharedDirectory>());
  auto store = std::make_shared<firewall::FirewallStore>(brand);

  rt::Runtime runtime(2, 1, "filterd");
  const auto identity = std::make_shared<SourceAppIdentity>(std::make_shared<platform::linux_impl::LinuxProcessInspector>(),
                                                            OwnPrograms::installedIn(options.ownProgramDirectories));
  const auto numbers = defaultRuleNumbers();

  FilterDataProvider::Dependencies deps;
  deps.bundle = bundle;
  deps.store = store;
  deps.identity = identity;
  deps.executor = runtime.executor();
  deps.timing = options.timing;
  deps.applySettings = [numbers] { return applyFilterRules(numbers); };
  const std::string group = FilterDataProvider::groupOf(bundle.get());
  deps.readScores = [store, group] {
    const auto dir = store->container(group);
    auto files = dir ? platform::SharedFiles::open(*dir) : platform::FileResult<platform::SharedFiles>::failure("none");
    return ProtectScoreFile::table(ProtectScoreFile::read(files ? &*files.value : nullptr));
  };
  // Requests block on the run time's blocking pool, never on a worker or the provider's queue.
  deps.scorer = HttpProtectScorer::create({.store = store,
                                           .group = group,
                                           .appKey = bundle->text("BrandCashierKey").value_or(""),
                                           .blocking = [&runtime](std::function<void()> job) {
                                             asio::co_spawn(
                                                 runtime.executor(),
                                                 [&runtime, job = std::move(job)]() -> asio::awaitable<void> {
                                                   co_await runtime.blocking(job);
                                                 },
                                                 asio::detached);
                                           }});
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> notify;
  if (const auto shared = store->container(group)) {
    auto made = platform::linux_impl::InotifyNotifyCenter::create(*shared);
    if (made) {
      notify = std::move(*made.value);
      notify->startThread();
    } else {
      SARN_LOG_WARN(kLog, "no change notifications: {}", made.error);
    }
  } else {
    SARN_LOG_WARN(kLog, "no shared directory for the application group \"{}\"", group);
  }
  deps.notify = notify;
  auto provider = FilterDataProvider::create(deps);

  // The queue is read before the rules send flows to it.
  std::string error, warning;
  auto flows = NetfilterFlows::open({.queue = numbers.queue, .logGroup = numbers.logGroup, .refuseMark = numbers.refuseMark,
                                     .workers = options.workers},
                                    identity, error, warning);
  if (flows) {
    if (!warning.empty()) SARN_LOG_WARN(kLog, "flows carry no host names: {}", warning);
    flows->start([weak = std::weak_ptr(provider)](std::shared_ptr<NewFlow> flow) {
      if (auto p = weak.lock()) p->handleNewFlow(std::move(flow));
    });
  } else {
    SARN_LOG_ERROR(kLog, "no flows reach the filter: {}", error);
  }
  (void)provider->startFilter();

  (void)::sd_notify(0, "READY=1");
  if (flows) SARN_LOG_INFO(kLog, "filtering new flows on queue {}", numbers.queue);
  else SARN_LOG_INFO(kLog, "running; no flow reaches the filter");
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  SARN_LOG_INFO(kLog, "signal {}: stopping", signal);
  (void)::sd_notify(0, "STOPPING=1");

  provider->stopFilter();
  // Decisions go on until no rule sends flows to the queue any more.
  if (const auto removed = removeFilterRules(); !removed.empty()) SARN_LOG_ERROR(kLog, "rules not removed: {}", removed);
  if (flows) flows->stop();
  // The provider's queue lives on the run time: it goes first.
  flows.reset();
  notify.reset();
  provider.reset();
  deps = {};
  runtime.shutdown(std::chrono::seconds(5));
  return 0;
}

}  // namespace sarn::filter
