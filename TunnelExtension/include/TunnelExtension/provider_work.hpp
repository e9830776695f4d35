// ProviderWork: what the provider does while its tunnel runs. A health check that tears the tunnel
// down when its transport dies, the heartbeat that stamps SharedKeys::tunnelHeartbeat and adds the
// bridge's traffic to "lifetimeBytes" and "dailyBytes", a statistics line and an exit test once
// after the start, and the app messages ("get-stats"; the Guardian's commands go to
// handleGuardianMessage). One object per provider; it holds the provider weakly.
#pragma once

#include "TunnelExtension/guardian_work.hpp"
#include "TunnelExtension/provider_hooks.hpp"

#include <SarnVPNKit/calendar.hpp>
#include <platform/http_session.hpp>
#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sarn::tunnel {

class SarnSocketPacketTunnelProvider;
class StrandTimer;

// The health check's teardown error.
inline constexpr int kProxyStoppedCode = -10;
inline constexpr std::string_view kProxyStoppedDescription = "VPN proxy stopped unexpectedly";

class ProviderWork : public ProviderHooks, public std::enable_shared_from_this<ProviderWork> {
 public:
  // Production keeps these; tests shorten them.
  struct Timing {
    std::chrono::milliseconds healthInterval{10'000};
    std::chrono::milliseconds heartbeatInterval{15'000};
    std::chrono::milliseconds statsLineDelay{5'000};
    std::chrono::milliseconds exitTestDelay{2'000};
    std::chrono::milliseconds probeTimeout{3'000};
    std::chrono::milliseconds exitTestConnect{15'000};
    std::chrono::milliseconds exitTestIdle{60'000};
  };
  // The HTTP client of the exit test, reaching everything through the SOCKS port; none when it
  // cannot be had.
  using SessionFactory = std::function<std::unique_ptr<platform::HttpClient>(std::uint16_t socksPort)>;

  struct Options {
    asio::any_io_executor utility;  // the health check, the one-time jobs, the exit test's request
    std::shared_ptr<rt::Clock> clock = rt::steady_clock();  // the timers' time
    Timing timing;
    kit::Calendar calendar = kit::Calendar::current();  // the day keys of "dailyBytes"
    SessionFactory session;                             // none: the tunnel session of the port
    std::optional<std::string> echoURL;                 // the exit echo endpoint ("SarnExitEchoURL")
    // Set once the missing echo endpoint was reported; the daemon shares one among its providers,
    // so that an install without an endpoint says so once, not at every connect.
    std::shared_ptr<std::atomic<bool>> echoMissingReported = std::make_shared<std::atomic<bool>>(false);
    GuardianWork::Options guardian;                     // the run's Guardian
  };

  static std::shared_ptr<ProviderWork> create(Options options);
  ~ProviderWork() override;
  void attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider);

  void startPeriodicWork() override;
  void cancelTimers() override;
  void heartbeat() override;
  void handleAppMessage(const std::string& data, const std::function<void(std::optional<std::string>)>& reply) override;
  bool queuesAppMessageOnly(std::string_view data) const override;
  void resetGuardianSession() override;
  void loadGuardianState() override;
  void finishGuardian() override;

  // The Guardian's commands ("guardian-…" with a reply wanted).
  virtual std::optional<std::string> handleGuardianMessage(const std::string& message);
  GuardianWork& guardian() { return *guardian_; }

  void startHealthCheck();
  void startStatsTimer();
  void logBridgeStats();
  void testSocks();
  // True when a TCP connection to 127.0.0.1 at `port` succeeds within `timeout`; nothing is sent.
  static bool probeSocksPort(std::uint16_t port, std::chrono::milliseconds timeout);

 protected:
  explicit ProviderWork(Options options);
  std::shared_ptr<SarnSocketPacketTunnelProvider> provider() const { return provider_.lock(); }

 private:
  using Timer = StrandTimer;
  void healthTick(int& failures);
  std::uint16_t socksPort() const;
  // One heartbeat pass. The timer's pass writes the settings store durably; the pass of each
  // "get-stats" (once a second while the app looks) keeps its figures in the store's side file,
  // so it never waits for the disk.
  enum class Write { durable, figures };
  void heartbeatPass(Write write);
  void replaceTimer(std::shared_ptr<Timer>& slot, std::shared_ptr<Timer> timer);

  Options options_;
  std::weak_ptr<SarnSocketPacketTunnelProvider> provider_;
  std::shared_ptr<GuardianWork> guardian_;
  std::mutex timersMutex_;
  std::shared_ptr<Timer> healthTimer_, statsTimer_, statsLineTimer_, exitTestTimer_;
  bool cancelled_ = false;
  // The bridge's counters as the last heartbeat saw them; only touched on "tunnel.stats".
  std::pair<std::uint64_t, std::uint64_t> statsLast_{0, 0};
};

// The heartbeat's arithmetic, apart from the store.
namespace heartbeat_math {
// a + b, staying at 2^64−1 instead of wrapping.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);
// Bytes moved since `last`: the difference, or `current` when the counter started again.
std::uint64_t delta(std::uint64_t current, std::uint64_t last);
// "lifetimeBytes" as a number: an optional plus sign and decimal digits within 64 bits, else 0.
std::uint64_t parseLifetime(std::string_view text);
}  // namespace heartbeat_math

}  // namespace sarn::tunnel
