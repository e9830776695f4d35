#include <FilterExtension/filter_daemon.hpp>

#include <FirewallFlows/daemon_base.hpp>
#include <FilterExtension/filter_rules.hpp>
#include <FirewallFlows/netfilter_flows.hpp>
#include <FilterExtension/protect_score_file.hpp>
#include <FilterExtension/protect_scorer.hpp>
#include <platform/linux/daemon_process.hpp>
#include <platform/shared_file.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

namespace sarn::filter {
namespace {

constexpr std::string_view kLog = FilterDataProvider::kLog;

}  // namespace

int runCleanup() { return platform::linux_impl::cleanupStatus(kLog, removeFilterRules()); }

int runDaemon(const DaemonOptions& options) {
  // Before any thread: every thread made from here on inherits the blocked stop signals.
  const platform::linux_impl::StopSignals signals;

  const auto base = flows::DaemonBase::load(options.ownProgramDirectories);
  const auto& bundle = base.bundle;
  const auto& store = base.store;

  rt::Runtime runtime(2, 1, "filterd");
  const auto numbers = defaultRuleNumbers();

  FilterDataProvider::Dependencies deps;
  deps.bundle = bundle;
  deps.store = store;
  deps.identity = base.identity;
  deps.executor = runtime.executor();
  deps.timing = options.timing;
  deps.applySettings = [numbers] { return applyFilterRules(numbers); };
  const std::string group = base.group;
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
  auto notify = base.watchSharedDirectory(kLog);
  deps.notify = notify;
  auto provider = FilterDataProvider::create(deps);

  // The queue is read before the rules send flows to it.
  std::string error, warning;
  auto flows = flows::NetfilterFlows::open({.queue = numbers.queue, .logGroup = numbers.logGroup, .refuseMark = numbers.refuseMark,
                                     .workers = options.workers, .readerPriority = 1},
                                    base.identity, error, warning);
  if (flows) {
    if (!warning.empty()) SARN_LOG_WARN(kLog, "flows carry no host names: {}", warning);
    flows->start([weak = std::weak_ptr(provider)](std::shared_ptr<flows::NewFlow> flow) {
      if (auto p = weak.lock()) p->handleNewFlow(std::move(flow));
    });
  } else {
    SARN_LOG_ERROR(kLog, "no flows reach the filter: {}", error);
  }
  // Without its queue or its rules the filter would say it is ready while no flow is filtered:
  // the unit sees a failure instead (exit 1, no READY) and restarts it.
  auto applyError = provider->startFilter();
  if (!flows) applyError = "no queue" + (applyError.empty() ? std::string() : "; " + applyError);
  if (!applyError.empty()) {
    SARN_LOG_ERROR(kLog, "not starting: {}", applyError);
    provider->stopFilter();
    if (const auto removed = removeFilterRules(); !removed.empty()) SARN_LOG_ERROR(kLog, "rules not removed: {}", removed);
    if (flows) flows->stop();
    flows::releaseInOrder(runtime, flows, notify, provider, deps);
    return 1;
  }

  platform::linux_impl::notifyReady();
  SARN_LOG_INFO(kLog, "filtering new flows on queue {}", numbers.queue);
  signals.waitForStop(kLog);

  provider->stopFilter();
  // Decisions go on until no rule sends flows to the queue any more.
  if (const auto removed = removeFilterRules(); !removed.empty()) SARN_LOG_ERROR(kLog, "rules not removed: {}", removed);
  if (flows) flows->stop();
  flows::releaseInOrder(runtime, flows, notify, provider, deps);
  return 0;
}

}  // namespace sarn::filter
