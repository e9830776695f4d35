#include <FirewallFlows/netfilter_flows.hpp>

#include <FirewallFlows/flow_packet.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <asio/post.hpp>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

namespace sarn::flows {
namespace {

constexpr const char* kLog = "FilterExtension::flows";

using platform::linux_impl::NetfilterLog;
using platform::linux_impl::NetfilterQueue;
using platform::linux_impl::QueuedPacket;
using platform::linux_impl::QueueVerdict;

std::size_t addressSize(const platform::FlowTuple& flow) { return flow.family == AF_INET ? 4 : 16; }

// The five-tuple's bytes (not the interface).
std::string fiveTuple(const platform::FlowTuple& flow) {
  std::string key;
  key.push_back(static_cast<char>(flow.family));
  key.push_back(static_cast<char>(flow.protocol));
  const std::size_t n = addressSize(flow);
  key.append(reinterpret_cast<const char*>(flow.local.address.data()), n);
  key.append(reinterpret_cast<const char*>(flow.remote.address.data()), n);
  key.append(reinterpret_cast<const char*>(&flow.local.port), sizeof flow.local.port);
  key.append(reinterpret_cast<const char*>(&flow.remote.port), sizeof flow.remote.port);
  return key;
}

// Puts the calling thread at real-time (SCHED_FIFO) `priority`, or at the default policy for 0;
// 0 or the error number. (On Linux these calls name the calling thread; glibc's pthread forms
// would keep a copy that misses a change made from outside.)
int scheduleCaller(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  return ::sched_setscheduler(0, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &p) == 0 ? 0 : errno;
}

// The calling thread's real-time priority, or 0 at any other policy.
int realTimePriority() {
  sched_param p{};
  return ::sched_getscheduler(0) == SCHED_FIFO && ::sched_getparam(0, &p) == 0 ? p.sched_priority : 0;
}

}  // namespace

RefusedFlows::Key RefusedFlows::keyOf(const platform::FlowTuple& flow) { return fiveTuple(flow); }

HeldFlows::Join HeldFlows::add(const platform::FlowTuple& flow, std::uint32_t packetID) {
  std::lock_guard lock(mutex_);
  const auto [it, first] = joined_.try_emplace(fiveTuple(flow));
  if (first) return Join::first;
  if (it->second.size() >= capacity_ || joinedPackets_ >= totalCapacity_) return Join::full;
  it->second.push_back(packetID);
  ++joinedPackets_;
  return Join::joined;
}

std::vector<std::uint32_t> HeldFlows::release(const platform::FlowTuple& flow) {
  std::lock_guard lock(mutex_);
  const auto it = joined_.find(fiveTuple(flow));
  if (it == joined_.end()) return {};
  auto ids = std::move(it->second);
  joined_.erase(it);
  joinedPackets_ -= ids.size();
  return ids;
}

std::size_t HeldFlows::size() const {
  std::lock_guard lock(mutex_);
  return joined_.size();
}

void RefusedFlows::add(const platform::FlowTuple& flow, Clock::time_point now) {
  auto key = keyOf(flow);
  std::lock_guard lock(mutex_);
  const bool fresh = expiry_.insert_or_assign(key, now + lifetime_).second;
  if (fresh) order_.push_back(std::move(key));
  // Every entry lives equally long, so the oldest inserted is the first to expire.
  while (!order_.empty() && (expiry_.size() > capacity_ || expiry_.at(order_.front()) <= now)) {
    expiry_.erase(order_.front());
    order_.pop_front();
  }
}

bool RefusedFlows::contains(const platform::FlowTuple& flow, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = expiry_.find(keyOf(flow));
  return it != expiry_.end() && it->second > now;
}

std::size_t RefusedFlows::size() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

DnsSnoop::DnsSnoop(std::unique_ptr<NetfilterLog> log) : log_(std::move(log)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{log_->descriptor(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (rt::retryEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
      if (fds[1].revents) return;
      if (fds[0].revents) {
        std::lock_guard lock(mutex_);
        drainLocked(HostNames::Clock::now());
      }
    }
  });
}

DnsSnoop::~DnsSnoop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void DnsSnoop::drainLocked(HostNames::Clock::time_point now) {
  log_->drain([&](std::span<const std::uint8_t> packet) { names_.learnPacket(packet, now); });
}

std::optional<std::string> DnsSnoop::nameFor(const platform::FlowTuple& flow) {
  const auto now = HostNames::Clock::now();
  std::lock_guard lock(mutex_);
  drainLocked(now);
  return names_.name(std::span(flow.remote.address.data(), addressSize(flow)), now);
}

struct NetfilterFlows::Shared {
  Shared(std::unique_ptr<NetfilterQueue> q, std::shared_ptr<SourceAppIdentity> id, const Options& options)
      : queue(std::move(q)), identity(std::move(id)), refused(options.refusedFor, options.refusedCapacity),
        refuseMark(options.refuseMark), takeMark(options.takeMark) {}

  std::unique_ptr<NetfilterQueue> queue;
  std::unique_ptr<DnsSnoop> snoop;
  std::shared_ptr<SourceAppIdentity> identity;
  RefusedFlows refused;
  HeldFlows held;
  std::uint32_t refuseMark;
  std::uint32_t takeMark;
};

class NetfilterFlows::QueuedFlow final : public NewFlow {
 public:
  QueuedFlow(std::shared_ptr<Shared> shared, std::uint32_t id, std::optional<platform::FlowTuple> flow)
      : shared_(std::move(shared)), id_(id), flow_(std::move(flow)) {}
  // A flow dropped without a verdict is let through: the kernel must never keep its packet.
  ~QueuedFlow() override { resume(FlowVerdict::allow); }

  const std::optional<platform::FlowTuple>& socketFlow() const override { return flow_; }
  std::optional<platform::ProcessToken> auditToken() override {
    if (token_) return token_;
    if (owner_) return shared_->identity->auditToken(*owner_);
    if (!flow_) return std::nullopt;
    return shared_->identity->auditToken(*flow_);
  }
  // What the reader found before handing the flow on, so it is not looked up twice.
  void know(std::optional<platform::ProcessToken> token, std::optional<platform::SocketOwner> owner) {
    token_ = std::move(token);
    owner_ = owner;
  }
  std::optional<std::string> remoteHostname() override {
    if (!flow_ || !shared_->snoop) return std::nullopt;
    return shared_->snoop->nameFor(*flow_);
  }
  void resume(FlowVerdict verdict) override {
    if (answered_.exchange(true)) return;
    if (verdict == FlowVerdict::drop && flow_) shared_->refused.add(*flow_, RefusedFlows::Clock::now());
    answer(std::span(&id_, 1), verdict);
    // Then the packets that came meanwhile, in their order, in one send.
    if (flow_)
      if (const auto joined = shared_->held.release(*flow_); !joined.empty()) answer(joined, verdict);
  }

 private:
  void answer(std::span<const std::uint32_t> ids, FlowVerdict verdict) {
    switch (verdict) {
      case FlowVerdict::allow: shared_->queue->verdicts(ids, QueueVerdict::accept); break;
      case FlowVerdict::drop: shared_->queue->verdicts(ids, QueueVerdict::repeat, shared_->refuseMark); break;
      // Accepted with a new mark in OUTPUT, the packet is routed again, by that mark.
      case FlowVerdict::take: shared_->queue->verdicts(ids, QueueVerdict::accept, shared_->takeMark); break;
    }
  }

  std::shared_ptr<Shared> shared_;
  const std::uint32_t id_;
  const std::optional<platform::FlowTuple> flow_;
  std::optional<platform::ProcessToken> token_;
  std::optional<platform::SocketOwner> owner_;
  std::atomic<bool> answered_{false};
};

std::unique_ptr<NetfilterFlows> NetfilterFlows::open(const Options& options, std::shared_ptr<SourceAppIdentity> identity,
                                                     std::string& error, std::string& warning) {
  auto queue = NetfilterQueue::open({.queue = options.queue, .maxLength = options.queueLength}, error);
  if (!queue) return nullptr;
  auto shared = std::make_shared<Shared>(std::move(queue), std::move(identity), options);
  std::string logError;
  if (auto log = NetfilterLog::open({.group = options.logGroup}, logError)) shared->snoop = std::make_unique<DnsSnoop>(std::move(log));
  else warning = logError;
  return std::unique_ptr<NetfilterFlows>(new NetfilterFlows(options, std::move(shared)));
}

NetfilterFlows::NetfilterFlows(const Options& options, std::shared_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)), pool_(options.workers) {}

NetfilterFlows::~NetfilterFlows() { stop(); }

void NetfilterFlows::onPacket(QueuedPacket&& packet) {
  auto flow = flowOfPacket(packet.bytes, static_cast<int>(packet.outInterface));
  if (flow && shared_->refused.contains(*flow, RefusedFlows::Clock::now())) {
    refusedAgain_.fetch_add(1, std::memory_order_relaxed);
    shared_->queue->verdict(packet.id, QueueVerdict::repeat, shared_->refuseMark);
    return;
  }
  if (flow) {
    switch (shared_->held.add(*flow, packet.id)) {
      case HeldFlows::Join::first: break;
      case HeldFlows::Join::joined: return;
      case HeldFlows::Join::full:
        droppedJoiners_.fetch_add(1, std::memory_order_relaxed);
        shared_->queue->verdict(packet.id, QueueVerdict::drop);
        return;
    }
  }
  auto queued = std::make_shared<QueuedFlow>(shared_, packet.id, flow);
  // While no worker is busy and no packet waits, the flow is decided here: waking a worker and
  // handing the verdict back costs more than a cached app's decision, and on a loaded machine the
  // wake-up alone can take longer than a new process's search. Under a burst the workers decide
  // side by side.
  if (flow && working_.load(std::memory_order_acquire) == 0 && !packet.more) {
    std::optional<platform::SocketOwner> owner;
    auto token = shared_->identity->warmToken(*flow, owner);
    // Without a warm token the flow needs a search of /proc, as long as there are processes:
    // never at real-time priority, which would hold off everything else on this CPU meanwhile.
    // The priority is asked each time (two calls, against the search's many): it may have been
    // changed from outside.
    const int priority = !token && options_.readerPriority > 0 ? realTimePriority() : 0;
    queued->know(std::move(token), owner);
    if (priority) (void)scheduleCaller(0);
    decide(std::move(queued));
    if (priority) (void)scheduleCaller(priority);
    return;
  }
  working_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(pool_, [this, queued = std::move(queued)]() mutable {
    decide(std::move(queued));
    working_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

void NetfilterFlows::decide(std::shared_ptr<NewFlow> flow) {
  try {
    handler_(std::move(flow));
  } catch (const std::exception& e) {
    // The flow's destructor lets it through.
    SARN_LOG_ERROR(kLog, "deciding a flow failed: {}", e.what());
  }
}

void NetfilterFlows::start(Handler handler) {
  handler_ = std::move(handler);
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kReaderName);
    if (options_.readerPriority > 0)
      if (const int rc = scheduleCaller(options_.readerPriority); rc != 0)
        SARN_LOG_INFO(kLog, "the queue's reader keeps the default scheduling: {}", errnoText(rc));
    std::string error;
    if (!shared_->queue->run([this](QueuedPacket&& p) { onPacket(std::move(p)); }, error))
      SARN_LOG_ERROR(kLog, "reading queue {} failed: {}", options_.queue, error);
  });
}

void NetfilterFlows::stop() {
  if (stopped_) return;
  stopped_ = true;
  shared_->queue->stop();
  if (reader_.joinable()) reader_.join();
  shared_->queue->drain([this](QueuedPacket&& p) { shared_->queue->verdict(p.id, QueueVerdict::accept); });
  pool_.join();
}

}  // namespace sarn::flows
