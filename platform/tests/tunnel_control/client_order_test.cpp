// The order of what the client's status watch hands on: the subscription's first picture comes
// before the events that follow it on the stream, so an older status never replaces a newer one.
#include "support.hpp"

#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/client.hpp>

#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace sarn::platform::tunnel_control {
namespace {

using namespace test;
using nlohmann::json;
using platform::testing::TempDir;

TEST(ControlClientOrder, AnEventRightAfterThePictureStaysTheNewestStatus) {
  TempDir dir;
  const auto path = dir / "tunnel.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = unixAddress(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The picture says connecting; the change to connected follows in the same write.
  std::thread daemon([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    RawPeer conn(fd);
    const json subscribe = conn.readJson();
    const json picture{{"id", subscribe.value("id", 0)},
                       {"ok", true},
                       {"statuses", json::array({{{"identifier", "A"}, {"status", 2}, {"connectedDate", nullptr}, {"lastError", nullptr}}})}};
    const json event{{"event", "status"}, {"identifier", "A"}, {"status", 3}, {"connectedDate", 1700000000}, {"lastError", nullptr}};
    conn.sendRaw(*encodeFrame(picture.dump()) + *encodeFrame(event.dump()));
    std::string rest;
    conn.read(rest, 5000ms);  // until the client goes
  });

  rt::Runtime runtime(1, 1, "ctl-order-test");
  std::mutex mutex;
  std::vector<VpnStatus> seen;
  auto c = TunnelControlClient::create(runtime.executor(), {.socketPath = path, .daemonUid = ::geteuid()});
  c->watch([&](const IdentifiedStatus& s) {
    std::lock_guard lock(mutex);
    seen.push_back(s.status.status);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
  }
  c->close();
  ::shutdown(listener, SHUT_RDWR);
  daemon.join();
  ::close(listener);
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
