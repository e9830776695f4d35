// Netfilter queues, log groups and iptables-nft rules against the kernel, in a network namespace
// of the test's own (root).
#include <platform/linux/iptables.hpp>
#include <platform/linux/netfilter_log.hpp>
#include <platform/linux/netfilter_queue.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/unique_fd.hpp>

#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace sarn::platform::linux_impl {
namespace {

using bridge::testing::Netns;

// The rule strings below spell these values out as text (7499, 7498 and 0x535246), so a constant
// and the rules that use it must change together.
constexpr std::uint16_t kQueue = 7499;
constexpr std::uint16_t kLogGroup = 7498;
constexpr std::uint32_t kRefuse = 0x535246;

// The test thread inside a namespace of its own with loopback up; back out at the end.
class NetfilterNetnsTest : public ::testing::Test {
 protected:
  // Both skip checks come before the namespace is made, so a machine that cannot run these tests
  // is left untouched. GoogleTest calls TearDown even after a skip or a failed assertion here,
  // hence `entered_`: it is set only once enter() has succeeded, and TearDown goes back only then.
  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!iptablesProgram(IpFamily::v4, "restore")) GTEST_SKIP() << "needs iptables-nft";
    ns_.emplace("sarn-nf-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->enter());
    entered_ = true;
    ASSERT_EQ(bridge::testing::sh("ip link set lo up"), 0);
  }
  void TearDown() override {
    if (entered_) bridge::testing::enter_initial_netns();
  }

  // Empty until the skip checks have passed. It is destroyed with the fixture, which is after
  // TearDown has moved the thread back out of the namespace.
  std::optional<Netns> ns_;
  bool entered_ = false;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

UniqueFd udpBound(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(port);
  // A non-fatal check, as a fatal one cannot be used in a function that returns a value; the
  // descriptor is returned even when the bind failed. Port 0 lets the kernel choose a free port.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// The next datagram within `limit`, or none.
std::optional<std::string> receive(int fd, int limitMs = 3000) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both count as no datagram. An empty datagram would still
  // come back as an empty string, and one longer than the 256-byte buffer would be cut to it.
  if (::poll(&p, 1, limitMs) != 1) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(n)));
}

// A queue read on a thread of its own, collecting what arrives.
class QueueReader {
 public:
  explicit QueueReader(NetfilterQueue& queue) : queue_(queue) {
    // Started in the constructor's body, when the mutex and the vector already exist for the
    // handler to use. run() keeps this thread busy until stop(), while the test's thread gives the
    // verdicts on the same queue.
    thread_ = std::thread([this] {
      std::string error;
      queue_.run([this](QueuedPacket&& p) {
        std::lock_guard lock(mutex_);
        packets_.push_back(std::move(p));
      }, error);
    });
  }
  // stop() has to come first: it is what ends run(), and join() would otherwise wait for good. As
  // the queue is used here, a reader must be destroyed before its queue, which declaring it after
  // the queue ensures.
  ~QueueReader() {
    queue_.stop();
    thread_.join();
  }
  // Returns a copy made under the lock, so a test can go through the packets and use their ids
  // while the reader thread goes on adding to its own list.
  std::vector<QueuedPacket> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  NetfilterQueue& queue_;
  std::mutex mutex_;
  std::vector<QueuedPacket> packets_;
  std::thread thread_;
};

TEST_F(NetfilterNetnsTest, QueuedPacketsWaitForVerdictsGivenInAnyOrder) {
  ASSERT_EQ(restoreRules(IpFamily::v4, "*filter\n-A OUTPUT -p udp --dport 9999 -j NFQUEUE --queue-num 7499\nCOMMIT\n"), "");
  std::string error;
  auto queue = NetfilterQueue::open({.queue = kQueue}, error);
  ASSERT_TRUE(queue) << error;
  QueueReader reader(*queue);

  UniqueFd sink = udpBound(9999);
  auto to = loopback(9999);
  std::vector<UniqueFd> senders;
  for (const char* text : {"first", "second", "third"}) {
    senders.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::sendto(senders.back().get(), text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(std::strlen(text)));
  }
  // All three must be held at the same time before the first verdict, or answering them out of
  // order would prove nothing.
  ASSERT_TRUE(sarn::testing::eventually([&] { return reader.packets().size() == 3; })) << "queued: " << reader.packets().size();
  EXPECT_FALSE(receive(sink.get(), 100)) << "nothing passes before its verdict";

  const auto packets = reader.packets();
  for (const auto& p : packets) {
    EXPECT_EQ(p.protocol, ETH_P_IP);
    ASSERT_TRUE(p.uid);
    EXPECT_EQ(*p.uid, ::geteuid());
    // 28 bytes are the 20 of an IPv4 header without options and the 8 of a UDP header, so "first"
    // should give 33. The next check, that length equals the bytes copied, shows that no packet
    // was cut short on its way here.
    EXPECT_GE(p.bytes.size(), 28u);
    EXPECT_EQ(p.length, p.bytes.size());
  }
  // The third first, the first refused, then the second.
  ASSERT_TRUE(queue->verdict(packets[2].id, QueueVerdict::accept));
  EXPECT_EQ(receive(sink.get()), "third");
  // The drop is given before "second" is let go, so if "first" got through after all, it would be
  // the next datagram read and the comparison below would fail.
  ASSERT_TRUE(queue->verdict(packets[0].id, QueueVerdict::drop));
  ASSERT_TRUE(queue->verdict(packets[1].id, QueueVerdict::accept));
  EXPECT_EQ(receive(sink.get()), "second");
  EXPECT_FALSE(receive(sink.get(), 100));
}

// A burst waiting before the reader starts: handed over in order, each but the last marked as
// having another behind it (also the one where a bounded run is cut off), and one call answers
// them all (more than one send holds), in their order.
TEST_F(NetfilterNetnsTest, BurstsAreReadAheadAndAnsweredTogether) {
  ASSERT_EQ(restoreRules(IpFamily::v4, "*filter\n-A OUTPUT -p udp --dport 9997 -j NFQUEUE --queue-num 7499\nCOMMIT\n"), "");
  std::string error;
  auto queue = NetfilterQueue::open({.queue = kQueue}, error);
  ASSERT_TRUE(queue) << error;
  UniqueFd sink = udpBound(9997);
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto to = loopback(9997);
  constexpr int kBurst = 150;  // past the reader's bound of 64 reads and one send of verdicts
  // The queue is already open, so the kernel holds these packets although no thread reads them
  // yet. Starting the reader only after the last send makes the `more` marks predictable: true for
  // indexes 0 to 148, false for 149.
  for (int i = 0; i < kBurst; ++i) {
    const std::string text = "d" + std::to_string(i);
    ASSERT_EQ(::sendto(sender.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
  }
  QueueReader reader(*queue);
  ASSERT_TRUE(sarn::testing::eventually([&] { return reader.packets().size() == kBurst; })) << "queued: " << reader.packets().size();
  const auto packets = reader.packets();
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].more, i + 1 < packets.size()) << "packet " << i;
    if (i > 0) {
      EXPECT_GT(packets[i].id, packets[i - 1].id) << "out of order at " << i;
    }
    ids.push_back(packets[i].id);
  }
  EXPECT_FALSE(receive(sink.get(), 100)) << "nothing passes before its verdict";
  ASSERT_TRUE(queue->verdicts(ids, QueueVerdict::accept));
  // A fatal check on purpose: a missing datagram costs the full 3 seconds of receive(), and going
  // on through all 150 could take 450 seconds.
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(receive(sink.get()), "d" + std::to_string(i));
  EXPECT_FALSE(receive(sink.get(), 100));
}

TEST_F(NetfilterNetnsTest, RepeatWithTheRefuseMarkMakesAConnectFailAtOnce) {
  // The order of the rules matters. A repeated packet goes through the chain again from the top,
  // now with the mark, and must meet the REJECT rule before the NFQUEUE rule could queue it a
  // second time.
  ASSERT_EQ(restoreRules(IpFamily::v4,
                         "*filter\n"
                         "-A OUTPUT -p tcp -m mark --mark 0x535246 -j REJECT --reject-with tcp-reset\n"
                         "-A OUTPUT -p tcp --dport 9998 -m conntrack --ctstate NEW ! --ctstatus CONFIRMED "
                         "-j NFQUEUE --queue-num 7499 --queue-bypass\n"
                         "COMMIT\n"),
            "");
  std::string error;
  auto queue = NetfilterQueue::open({.queue = kQueue}, error);
  ASSERT_TRUE(queue) << error;
  // Held in an optional so that the reader can be ended before the queue halfway through the test.
  // It is built in place because its mutex makes it neither copyable nor movable.
  std::optional<QueueReader> readerHolder(std::in_place, *queue);
  QueueReader& reader = *readerHolder;

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = loopback(9998);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // connect() blocks while its SYN waits for a verdict, so it needs a thread of its own. errno
  // belongs to that thread and is therefore saved there; `result` may be read only after the join.
  // Nobody calls accept(), as the listen backlog is enough for a connect to succeed.
  auto connectInBackground = [&](int& result) {
    return std::thread([&result, at] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
    });
  };
  int refused = -1;
  auto first = connectInBackground(refused);
  ASSERT_TRUE(sarn::testing::eventually([&] { return reader.packets().size() == 1; }));
  ASSERT_TRUE(queue->verdict(reader.packets()[0].id, QueueVerdict::repeat, kRefuse));
  first.join();
  EXPECT_EQ(refused, ECONNREFUSED);

  int accepted = -1;
  auto second = connectInBackground(accepted);
  // The reader keeps what it has seen, so the second connection's packet is number 2, at index 1.
  ASSERT_TRUE(sarn::testing::eventually([&] { return reader.packets().size() == 2; }));
  ASSERT_TRUE(queue->verdict(reader.packets()[1].id, QueueVerdict::accept));
  second.join();
  EXPECT_EQ(accepted, 0);

  // With no reader bound, the bypass lets new flows through.
  readerHolder.reset();
  queue.reset();
  int bypassed = -1;
  connectInBackground(bypassed).join();
  EXPECT_EQ(bypassed, 0);
}

TEST_F(NetfilterNetnsTest, LogGroupCopiesEachPacketAtOnce) {
  ASSERT_EQ(restoreRules(IpFamily::v4, "*filter\n-A INPUT -p udp --sport 5353 -j NFLOG --nflog-group 7498\nCOMMIT\n"), "");
  std::string error;
  auto log = NetfilterLog::open({.group = kLogGroup}, error);
  ASSERT_TRUE(log) << error;
  UniqueFd from = udpBound(5353);
  UniqueFd to = udpBound(0);
  sockaddr_in dest{};
  // `to` was bound to port 0, so its real port has to be asked for before anything can be sent to
  // it.
  socklen_t len = sizeof dest;
  ::getsockname(to.get(), reinterpret_cast<sockaddr*>(&dest), &len);
  for (const std::string text : {"one", "two"}) {
    ASSERT_EQ(::sendto(from.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest), 3);
    std::vector<std::string> seen;
    // One packet per drain: the kernel does not hold them back for a batch.
    pollfd p{log->descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    log->drain([&](std::span<const std::uint8_t> bytes) {
      // Skips 20 bytes of IPv4 header and 8 of UDP header. For "one" the group delivers 31 bytes,
      // which leaves the 3 of the text.
      seen.emplace_back(reinterpret_cast<const char*>(bytes.data()) + 28, bytes.size() - 28);
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], text);
  }
}

TEST_F(NetfilterNetnsTest, RemovingChainsLeavesOthersRules) {
  // The chain is jumped to from two places, one above and one below the icmp rule. Both jumps have
  // to go before the chain can, as iptables refuses to delete a chain that is still referenced,
  // and the rule between them must survive.
  ASSERT_EQ(restoreRules(IpFamily::v4,
                         "*filter\n:SARN-TEST - [0:0]\n-A SARN-TEST -j RETURN\n-A OUTPUT -p icmp -j ACCEPT\n"
                         "-I OUTPUT 1 -j SARN-TEST\n-A OUTPUT -j SARN-TEST\nCOMMIT\n"),
            "");
  EXPECT_EQ(removeChains(IpFamily::v4, "filter", {"SARN-TEST"}), "");
  std::string error;
  const auto saved = saveRules(IpFamily::v4, "filter", error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(saved->find("SARN-TEST"), std::string::npos) << *saved;
  EXPECT_NE(saved->find("-A OUTPUT -p icmp -j ACCEPT"), std::string::npos) << *saved;
  EXPECT_EQ(removeChains(IpFamily::v4, "filter", {"SARN-TEST"}), "") << "nothing left to remove is no failure";
  // The counterpart of the "" results above: a rule set the kernel side cannot take must come back
  // as an error text, or the other checks on restoreRules would mean little.
  EXPECT_NE(restoreRules(IpFamily::v4, "*filter\n-A NO-SUCH-CHAIN -j ACCEPT\nCOMMIT\n"), "");
}

}  // namespace
}  // namespace sarn::platform::linux_impl
