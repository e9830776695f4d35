// The provider's tests with ProviderWork as its hooks: the manual clock drives every timer, the
// fake bridge's counters are the test's.
#pragma once

#include "TunnelExtension/provider_work.hpp"

#include "TunnelExtension/tunnel_control.hpp"

#include "provider_fixture.hpp"
#include "service_fakes.hpp"
#include "support/daemon_runner.hpp"

#include <platform/tunnel_control/server.hpp>

#include <runtime/testing/eventually.hpp>

#include <future>
#include <memory>

namespace sarn::tunnel::testing {

struct Reply {
  bool called = false;
  std::optional<std::string> data;
};

class WorkFixture : public ProviderFixture {
 public:
  // The brand is the process's too: the Guardian reads its switch and scoring settings there.
  WorkFixture() {
    fakecore::state().running = true;
    kit::BrandRuntime::install(brand);
  }
  ~WorkFixture() {
    if (work) work->cancelTimers();
    kit::BrandRuntime::install(nullptr);
  }

  std::shared_ptr<SarnSocketPacketTunnelProvider> makeWorkProvider(std::shared_ptr<kit::BrandRuntime> withBrand) {
    work = ProviderWork::create(options);
    auto env = environment();
    env.brand = std::move(withBrand);
    env.hooks = work;
    auto provider = SarnSocketPacketTunnelProvider::create(std::move(env));
    work->attach(provider);
    return provider;
  }
  std::shared_ptr<SarnSocketPacketTunnelProvider> makeWorkProvider() { return makeWorkProvider(brand); }

  // Started, with every timer parked on the manual clock.
  std::shared_ptr<SarnSocketPacketTunnelProvider> started() {
    auto provider = makeWorkProvider();
    const auto result = start(provider);
    if (!result.completed || result.error) throw std::runtime_error("the start did not succeed");
    if (!sarn::testing::eventually([&] { return clock->sleepers() == 4; })) throw std::runtime_error("the timers are not parked");
    return provider;
  }
  // Moves the manual clock and waits until the periodic timers are parked again.
  bool advance(std::chrono::seconds by, std::size_t parked) {
    clock->advance(by);
    return sarn::testing::eventually([&] { return clock->sleepers() == parked; });
  }
  void beat(SarnSocketPacketTunnelProvider& provider) { provider.statsQueue().sync([&] { work->heartbeat(); }); }
  // Waits for the reply (some come from the Guardian queue after the call returns), 10 s at most.
  Reply send(SarnSocketPacketTunnelProvider& provider, const std::string& message, bool wantsReply = true) {
    if (!wantsReply) {
      provider.handleAppMessage(message, nullptr);
      return {};
    }
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = done->get_future();
    provider.handleAppMessage(message, [done](std::optional<std::string> data) { done->set_value(std::move(data)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return {true, future.get()};
  }
  std::vector<std::string> healthLines() const {
    std::vector<std::string> out;
    for (auto& l : logLines())
      if (l.starts_with("[HealthCheck]")) out.push_back(l);
    return out;
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The Guardian's notes timer: apart, so the counts of parked timers above stay the provider's own.
  std::shared_ptr<rt::ManualClock> guardianClock = std::make_shared<rt::ManualClock>();
  asio::thread_pool utility{2};
  ProviderWork::Options options = [this] {
    ProviderWork::Options o;
    o.utility = utility.get_executor();
    o.clock = clock;
    o.guardian.clock = guardianClock;
    o.calendar = kit::Calendar::fixedOffset(5 * 3600);  // 00:36 on the 15th there
    return o;
  }();
  std::shared_ptr<ProviderWork> work;
};

// The service hosting the fixture's provider (with its ProviderWork) behind the real control
// socket in the fixture's shared directory.
class ServedTunnel {
 public:
  explicit ServedTunnel(WorkFixture& f) : network_(f.events) {
    TunnelService::Dependencies deps;
    deps.network = &network_;
    deps.systemThreads = pool_.get_executor();
    deps.makeProvider = [&f](std::shared_ptr<platform::PacketTunnelHost> host) {
      f.work = ProviderWork::create(f.options);
      auto env = f.environment();
      env.host = std::move(host);
      env.hooks = f.work;
      auto provider = SarnSocketPacketTunnelProvider::create(std::move(env));
      f.work->attach(provider);
      return provider;
    };
    service = TunnelService::create(std::move(deps));
    auto control = std::make_shared<TunnelControl>(
        service, std::make_shared<platform::TunnelPreferencesStore>(f.dir_.path()), "com.orvalis.tunnel.sysext",
        pool_.get_executor());
    auto listened = platform::TunnelControlServer::listen(io_.get_executor(), control, {f.dir_.path()});
    if (!listened) throw std::runtime_error(listened.failure().message);
    server_ = listened.value();
    server_->start();
    ioThread_ = std::thread([this] { io_.run(); });
    socket_ = f.dir_.path() / "tunnel.sock";
  }
  ~ServedTunnel() {
    service->shutdown(platform::StopReason::userInitiated, [] {});
    sarn::testing::eventually([&] { return !service->running(); }, 10s);
    server_->close();
    guard_.reset();
    ioThread_.join();
    pool_.join();
  }

  ControlConnection connect() {
    auto c = ControlConnection::open(socket_);
    if (!c) throw std::runtime_error("cannot reach the control socket");
    return std::move(*c);
  }
  // Saves a configuration, starts it and waits until it is connected; its identifier.
  std::string connectTunnel(ControlConnection& c) {
    const auto saved = c.request({{"op", "prefs-save"},
                                  {"configuration",
                                   {{"providerBundleIdentifier", "com.orvalis.tunnel.sysext"},
                                    {"serverAddress", "exit"},
                                    {"localizedDescription", "Orvalis"},
                                    {"providerConfiguration", {{"protocol", "sarnsocket"}}},
                                    {"enabled", true}}}});
    if (!saved || !saved->value("ok", false)) throw std::runtime_error("prefs-save failed");
    const std::string id = (*saved)["configuration"]["identifier"];
    c.request({{"op", "start"}, {"identifier", id}, {"options", nullptr}});
    if (!sarn::testing::eventually([&] { return service->status().status == VpnStatus::connected; }, 10s))
      throw std::runtime_error("the tunnel did not connect");
    return id;
  }

 private:
  FakeNetwork network_;
  asio::thread_pool pool_{4};

 public:
  // After the pool: its strands go before the pool does.
  std::shared_ptr<TunnelService> service;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<platform::TunnelControlServer> server_;
  std::thread ioThread_;
  std::filesystem::path socket_;
};

}  // namespace sarn::tunnel::testing
