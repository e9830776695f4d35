// New flows from the filter's netfilter queue. One reader thread takes each queued packet; a flow
// of an app seen lately (its socket under a recent descriptor number, its identity cached) is
// decided there at once while the workers are idle, every other flow is handed to a pool of workers for the lookups (socket,
// process search, identity) and the decision. Verdicts go back in whatever order they are reached. A refusal is the packet sent
// round again with the refuse mark, which the filter's chain answers with a reset or ICMP; the same
// five-tuple is then refused again for a while without a new decision (retries of a refused UDP
// flow, a TCP SYN the kernel resends).
#pragma once

#include <FirewallFlows/host_names.hpp>
#include <FirewallFlows/new_flow.hpp>
#include <FirewallFlows/source_app_identity.hpp>
#include <platform/linux/netfilter_log.hpp>
#include <platform/linux/netfilter_queue.hpp>
#include <runtime/unique_fd.hpp>

#include <asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarn::flows {

// Recently refused five-tuples, each for a fixed time; bounded (the oldest leave first).
class RefusedFlows {
 public:
  using Clock = std::chrono::steady_clock;
  RefusedFlows(Clock::duration lifetime, std::size_t capacity) : lifetime_(lifetime), capacity_(capacity) {}

  void add(const platform::FlowTuple& flow, Clock::time_point now);
  bool contains(const platform::FlowTuple& flow, Clock::time_point now) const;
  std::size_t size() const;

 private:
  using Key = std::string;
  static Key keyOf(const platform::FlowTuple& flow);

  const Clock::duration lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Clock::time_point> expiry_;
  std::deque<Key> order_;
};

// Packets of a five-tuple whose first packet still waits for its verdict (being decided, or held
// while the user is asked): they join it, at most `capacity` each and `totalCapacity` in all, and
// get its verdict after it in the order they came. Without this every datagram of a paused UDP flow
// would be asked about anew. Every joined packet stays in the kernel's queue, which lets packets
// through unseen once full: the total keeps the joined packets well inside it.
class HeldFlows {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  static constexpr std::size_t kDefaultTotalCapacity = 1024;
  enum class Join { first, joined, full };
  explicit HeldFlows(std::size_t capacity = kDefaultCapacity, std::size_t totalCapacity = kDefaultTotalCapacity)
      : capacity_(capacity), totalCapacity_(totalCapacity) {}

  Join add(const platform::FlowTuple& flow, std::uint32_t packetID);
  // The packets that joined the five-tuple's first, oldest first; the five-tuple is free again.
  std::vector<std::uint32_t> release(const platform::FlowTuple& flow);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  const std::size_t totalCapacity_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint32_t>> joined_;
  std::size_t joinedPackets_ = 0;
};

// Host names learnt from the filter's DNS log group; read before every lookup so that an answer
// that arrived just before its flow is known.
class DnsSnoop {
 public:
  explicit DnsSnoop(std::unique_ptr<platform::linux_impl::NetfilterLog> log);
  ~DnsSnoop();

  std::optional<std::string> nameFor(const platform::FlowTuple& flow);

 private:
  void drainLocked(HostNames::Clock::time_point now);

  std::unique_ptr<platform::linux_impl::NetfilterLog> log_;
  std::mutex mutex_;
  HostNames names_;
  UniqueFd wake_;
  std::thread thread_;  // drains while no flow asks, so the log's buffer never overflows
};

class NetfilterFlows {
 public:
  struct Options {
    std::uint16_t queue;
    std::uint16_t logGroup;
    std::uint32_t refuseMark;
    std::uint32_t takeMark = 0;  // the mark of FlowVerdict::take
    // The queue fails open when full, so it holds more than a flood's first SYNs and their retries:
    // the paused-flow budgets answer a flood at once, but only as fast as the reader drains it.
    std::uint32_t queueLength = 65536;
    unsigned workers = 4;
    // The reader's real-time (SCHED_FIFO) priority; 0 leaves it at the default policy. Every
    // connect waits for the reader's wake-up, which at the default policy may queue behind other
    // work on a busy CPU. It holds the priority only while it reads, decides cached apps and hands
    // off, which never holds a CPU for long. Without the right to it (CAP_SYS_NICE) the default stays.
    int readerPriority = 0;
    std::chrono::seconds refusedFor{30};
    std::size_t refusedCapacity = 8192;
  };
  using Handler = std::function<void(std::shared_ptr<NewFlow>)>;

  // Binds the queue (needs CAP_NET_ADMIN; none with `error` set otherwise) and the DNS log group
  // (its failure only goes to `warning`: flows then carry no host names).
  static std::unique_ptr<NetfilterFlows> open(const Options& options, std::shared_ptr<SourceAppIdentity> identity,
                                              std::string& error, std::string& warning);
  ~NetfilterFlows();

  // The reader thread's name, as /proc shows it.
  static constexpr const char* kReaderName = "nfqueue-reader";

  // Starts reading; every new flow goes to `handler`: on the reader when its app was seen lately,
  // its identity is cached and no worker is busy nor packet waiting, else on a worker. `handler` must not wait on
  // anything slow.
  void start(Handler handler);
  // Stops reading, answers the packets still waiting in the socket with accept, and waits for the
  // workers. Flows already handed over may still be resumed afterwards.
  void stop();

  std::uint64_t refusedAgain() const { return refusedAgain_.load(std::memory_order_relaxed); }
  // Packets dropped because too many had joined a waiting first packet already.
  std::uint64_t droppedJoiners() const { return droppedJoiners_.load(std::memory_order_relaxed); }

 private:
  class QueuedFlow;
  struct Shared;
  NetfilterFlows(const Options& options, std::shared_ptr<Shared> shared);
  void onPacket(platform::linux_impl::QueuedPacket&& packet);
  void decide(std::shared_ptr<NewFlow> flow);

  Options options_;
  std::shared_ptr<Shared> shared_;
  Handler handler_;
  asio::thread_pool pool_;
  std::thread reader_;
  std::atomic<unsigned> working_{0};  // flows handed to the workers and not decided yet
  std::atomic<std::uint64_t> refusedAgain_{0};
  std::atomic<std::uint64_t> droppedJoiners_{0};
  bool stopped_ = false;
};

}  // namespace sarn::flows
