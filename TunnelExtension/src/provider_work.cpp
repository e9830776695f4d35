/*
 * Does the tunnel provider's background work: a health check of the proxy, a heartbeat that adds
 * traffic to the stored totals, a single statistics line, a single exit test and the answers to
 * app messages. startPeriodicWork starts the timers and cancelTimers ends them for good, with
 * timersMutex_ guarding the timer slots and cancelled_. Timer callbacks hold this object weakly.
 * The stats queue serialises heartbeat passes, whether the timer or a "get-stats" message asks for
 * one. Guardian calls go on to an owned GuardianWork.
 */
#include "TunnelExtension/provider_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/strand_timer.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/property_list.hpp>
#include <runtime/utf8.hpp>
#include <runtime/unique_fd.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

namespace sarn::tunnel {

namespace heartbeat_math {

// Stays at the maximum instead of wrapping, so a huge total cannot turn into a small one.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A counter below its last reading has started over, so its whole value is new traffic: 500 after
// 300 gives 200, and 50 after 300 gives 50.
std::uint64_t delta(std::uint64_t current, std::uint64_t last) { return current >= last ? current - last : current; }

// Gives 0 for empty text, for a character that is not a digit and for a number beyond 64 bits:
// "+42" reads as 42, "4 2" as 0.
std::uint64_t parseLifetime(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return 0;
  }
  return value;
}

}  // namespace heartbeat_math

namespace {

using namespace heartbeat_math;
// The heartbeat drops the smallest keys of "dailyBytes" beyond this number, so the day keys must
// sort by date for the oldest to go first.
constexpr std::size_t kDaysKept = 14;
// An exit address is a short text; a longer reply is a failure of the test.
constexpr std::size_t kEchoBodyLimit = 4096;

bool isUTF8(std::string_view text) { return utf8::valid(text); }

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// The root of the echo endpoint: an https URL's scheme and authority, then "/".
std::optional<std::string> echoRoot(const std::optional<std::string>& setting) {
  if (!setting || !setting->starts_with("https://") || !platform::isAbsoluteHttpURL(*setting)) return std::nullopt;
  // The search starts behind the scheme, whose own slashes would end it too early. A path such as
  // "/ip?x=1" is cut to "/"; when nothing follows the host, substr takes the whole text.
  const auto authorityEnd = setting->find_first_of("/?#", std::string_view("https://").size());
  return setting->substr(0, authorityEnd) + "/";
}

// "dailyBytes" as numbers; none when any value is not a non-negative whole number.
std::optional<std::map<std::string, std::uint64_t>> dailyNumbers(const platform::plist::Dictionary& stored) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [day, value] : stored) {
    if (const auto* i = value.get<std::int64_t>()) {
      out[day] = static_cast<std::uint64_t>(*i);  // the unsigned value's bit pattern
    } else if (const auto* d = value.get<double>();
               d && std::isfinite(*d) && *d >= 0 && *d < 18446744073709551616.0 && std::floor(*d) == *d) {
      // The upper bound tested above is 2 to the power of 64. Casting a double that large, or one
      // that is not finite, would be undefined.
      out[day] = static_cast<std::uint64_t>(*d);
    } else {
      // One bad value drops the whole table, and the heartbeat then starts again with today's
      // entry alone.
      return std::nullopt;
    }
  }
  return out;
}

// The bits are kept rather than the number: a total above the signed maximum is stored as a
// negative value, and dailyNumbers casts it back.
kit::Object storedNumber(std::uint64_t value) { return kit::Object(static_cast<std::int64_t>(value)); }

}  // namespace

std::shared_ptr<ProviderWork> ProviderWork::create(Options options) {
  return std::shared_ptr<ProviderWork>(new ProviderWork(std::move(options)));
}

ProviderWork::ProviderWork(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  guardian_ = GuardianWork::create(options_.guardian);
}

ProviderWork::~ProviderWork() { cancelTimers(); }

void ProviderWork::attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider) {
  // The Guardian gets its copy before the move below empties the pointer.
  guardian_->attach(provider);
  provider_ = std::move(provider);
}

void ProviderWork::resetGuardianSession() { guardian_->resetGuardianSession(); }
void ProviderWork::loadGuardianState() { guardian_->loadGuardianState(); }
void ProviderWork::finishGuardian() { guardian_->finishGuardian(); }

// The caller holds timersMutex_, since slot is one of the members it guards.
void ProviderWork::replaceTimer(std::shared_ptr<Timer>& slot, std::shared_ptr<Timer> timer) {
  auto old = std::exchange(slot, std::move(timer));
  if (old) old->cancel();
}

void ProviderWork::startPeriodicWork() {
  auto p = provider();
  if (!p) return;
  {
    // cancelled_ is read here and again below, because cancelTimers can run while the timers are
    // being made. The lock is released in between, as startHealthCheck and startStatsTimer take it
    // themselves.
    std::lock_guard lock(timersMutex_);
    if (cancelled_) return;
  }
  startHealthCheck();
  startStatsTimer();
  std::weak_ptr<ProviderWork> weak = weak_from_this();
  // This timer and the exit test get no period, unlike the health and heartbeat timers, and each
  // runs on a strand of its own.
  auto statsLine = StrandTimer::start(asio::make_strand(options_.utility), options_.clock, options_.timing.statsLineDelay,
                                std::nullopt, [weak] {
                                  if (auto self = weak.lock()) self->logBridgeStats();
                                });
  auto exitTest = StrandTimer::start(asio::make_strand(options_.utility), options_.clock, options_.timing.exitTestDelay,
                               std::nullopt, [weak] {
                                 if (auto self = weak.lock()) self->testSocks();
                               });
  std::lock_guard lock(timersMutex_);
  if (cancelled_) {
    statsLine->cancel();
    exitTest->cancel();
    return;
  }
  replaceTimer(statsLineTimer_, std::move(statsLine));
  replaceTimer(exitTestTimer_, std::move(exitTest));
  // Still under the lock: a cancelTimers call that came earlier has already led to the return
  // above, and one that comes later cancels the Guardian's timers too.
  guardian_->startTimers();
}

// The timers are moved out under the lock and cancelled after it. cancelled_ stays set, so a start
// running at the same moment finds it and cancels its own timer.
void ProviderWork::cancelTimers() {
  std::shared_ptr<Timer> timers[4];
  {
    std::lock_guard lock(timersMutex_);
    cancelled_ = true;
    timers[0] = std::move(healthTimer_);
    timers[1] = std::move(statsTimer_);
    timers[2] = std::move(statsLineTimer_);
    timers[3] = std::move(exitTestTimer_);
  }
  for (auto& timer : timers)
    if (timer) timer->cancel();
  guardian_->cancelTimers();
}

void ProviderWork::startHealthCheck() {
  auto p = provider();
  if (!p) return;
  std::weak_ptr<ProviderWork> weak = weak_from_this();
  // The failure counter belongs to this timer: a new timer starts it at 0 again.
  auto timer = StrandTimer::start(asio::make_strand(options_.utility), options_.clock, options_.timing.healthInterval,
                            options_.timing.healthInterval, [weak, failures = 0]() mutable {
                              if (auto self = weak.lock()) self->healthTick(failures);
                            });
  {
    std::lock_guard lock(timersMutex_);
    // cancelTimers may have run since the caller's check; a timer stored now would miss that
    // cancellation, so it is cancelled here.
    if (cancelled_) {
      timer->cancel();
      return;
    }
    replaceTimer(healthTimer_, std::move(timer));
  }
  p->log("[HealthCheck] Started (10s interval, 2-strike teardown)");
}

// Port 0 from the engines counts as no port, and the preferred one is used instead; the same
// happens without a provider.
std::uint16_t ProviderWork::socksPort() const {
  auto p = provider();
  if (!p) return SarnSocketPacketTunnelProvider::preferredSocksPort;
  const std::uint16_t port = p->environment().engines->coreSocksPort();
  return port != 0 ? port : SarnSocketPacketTunnelProvider::preferredSocksPort;
}

void ProviderWork::healthTick(int& failures) {
  auto p = provider();
  if (!p) return;
  const auto& env = p->environment();
  const std::string transport = p->activeTransport();
  // The transport "wgtcp" has an engine of its own to ask; others are judged by the core. The
  // probe is needed as well, because an engine can report that it runs while its port accepts no
  // connection.
  const bool alive = transport == "wgtcp" ? env.engines->wgtcpRunning() : env.engines->coreRunning();
  const bool reachable = probeSocksPort(socksPort(), options_.timing.probeTimeout);
  if (alive && reachable) {
    // One good check clears the count, so only failures in a row add up: bad, good, bad leaves 1
    // and the tunnel up, while bad, bad reaches 2 and ends it.
    failures = 0;
    return;
  }
  ++failures;
  p->log("[HealthCheck] " + transport + " proxy dead (alive=" + (alive ? "true" : "false") +
         ", port=" + (reachable ? "true" : "false") + ", failures=" + std::to_string(failures) + "/2)");
  if (failures > 1) {
    p->log("[HealthCheck] Tearing down VPN \u2014 proxy unrecoverable after " + std::to_string(failures) + " checks");
    // The host ignores it while a stop runs; the stop cancels this timer.
    env.host->cancelTunnelWithError(
        platform::VpnError{std::string(kSarnSocketErrorDomain), kProxyStoppedCode, std::string(kProxyStoppedDescription)});
  }
}

// Only the connect is tested and nothing is sent. UniqueFd closes the socket however the function
// returns.
bool ProviderWork::probeSocksPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // On Linux the send timeout also limits a blocking connect. The milliseconds are split for
  // timeval: 1500 ms becomes 1 s and 500000 microseconds.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void ProviderWork::startStatsTimer() {
  auto p = provider();
  if (!p) return;
  std::weak_ptr<ProviderWork> weak = weak_from_this();
  // Runs on the stats queue and not on the utility pool, because heartbeatPass changes statsLast_
  // without a lock.
  auto timer = StrandTimer::start(p->statsQueue().strand(), options_.clock, options_.timing.heartbeatInterval,
                            options_.timing.heartbeatInterval, [weak] {
                              if (auto self = weak.lock()) self->heartbeat();
                            });
  std::lock_guard lock(timersMutex_);
  if (cancelled_) {
    timer->cancel();
    return;
  }
  replaceTimer(statsTimer_, std::move(timer));
}

void ProviderWork::heartbeat() { heartbeatPass(Write::durable); }

// Adds the bytes moved since the last pass to the lifetime and daily totals and renews the
// heartbeat time. It has to run on the stats queue; a pass elsewhere could count the same bytes
// twice.
void ProviderWork::heartbeatPass(Write write) {
  auto p = provider();
  if (!p) return;
  const auto& env = p->environment();
  const auto store = env.brand ? env.brand->defaults() : nullptr;
  const double now = std::chrono::duration<double>(env.clock().time_since_epoch()).count();
  const auto stats = env.bridge->getStats();
  const std::uint64_t total = saturatingAdd(delta(stats.txBytes, statsLast_.first), delta(stats.rxBytes, statsLast_.second));
  // Moved forward before the store is checked, so bytes that pass while there is no store are not
  // added by a later pass.
  statsLast_ = {stats.txBytes, stats.rxBytes};
  if (!store) return;
  // Without new traffic only the time is written, and the totals need not be read or stored again.
  if (total == 0) {
    if (write == Write::figures) store->setFigures({{kit::SharedKeys::tunnelHeartbeat.name, kit::Object(now)}});
    else store->setDouble(now, kit::SharedKeys::tunnelHeartbeat.name);
    return;
  }
  // The lifetime total is kept as decimal text, which holds the full unsigned range; missing or
  // unreadable text starts it from 0.
  const std::uint64_t lifetime = saturatingAdd(parseLifetime(store->stringForKey("lifetimeBytes").value_or("0")), total);
  std::map<std::string, std::uint64_t> daily;
  if (const auto stored = store->dictionaryForKey("dailyBytes"))
    daily = dailyNumbers(*stored).value_or(std::map<std::string, std::uint64_t>{});
  const std::string today = kit::dayKey(platform::Date::fromUnix(now), options_.calendar);
  // The whole amount goes to the day of this pass, even if part of it moved before midnight. A new
  // day starts at 0, since the map creates its entry here.
  daily[today] = saturatingAdd(daily[today], total);
  while (daily.size() > kDaysKept) daily.erase(daily.begin());
  kit::Object::Dictionary dailyObject;
  for (const auto& [day, bytes] : daily) dailyObject.emplace(day, storedNumber(bytes));
  // Both modes store the same three values; only the store call differs.
  if (write == Write::figures) {
    store->setFigures({{kit::SharedKeys::tunnelHeartbeat.name, kit::Object(now)},
                       {"lifetimeBytes", kit::Object(std::to_string(lifetime))},
                       {"dailyBytes", kit::Object(std::move(dailyObject))}});
    return;
  }
  store->setObjects({{kit::SharedKeys::tunnelHeartbeat.name, kit::Object(now)},
                     {"lifetimeBytes", kit::Object(std::to_string(lifetime))},
                     {"dailyBytes", kit::Object(std::move(dailyObject))}});
}

void ProviderWork::logBridgeStats() {
  auto p = provider();
  if (!p) return;
  const auto s = p->environment().bridge->getStats();
  p->log("[Tun2Socks] Stats after 5s: TX=" + std::to_string(s.txPackets) + "pkts/" + std::to_string(s.txBytes) +
         "B, RX=" + std::to_string(s.rxPackets) + "pkts/" + std::to_string(s.rxBytes) + "B");
}

void ProviderWork::testSocks() {
  auto p = provider();
  if (!p) return;
  const auto root = echoRoot(options_.echoURL);
  if (!root) {
    // An install choice, not a fault of this tunnel: said once, and nothing is tested.
    if (!options_.echoMissingReported->exchange(true))
      p->log("SOCKS5 test not run: no exit echo endpoint is configured (SarnExitEchoURL, an https URL)");
    return;
  }
  // Read once and captured, so the port in the log line is also the one the request uses.
  const std::uint16_t port = socksPort();
  p->log("Testing SOCKS5 connectivity on port " + std::to_string(port) + "...");
  // The request blocks: it runs on a pool thread of its own, not on the timer's strand.
  asio::post(options_.utility, [weak = weak_from_this(), port, url = *root] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_ptr<platform::HttpClient> client;
    if (self->options_.session) {
      client = self->options_.session(port);
    } else if (auto session = platform::HttpSession::tunnelSession(port)) {
      client = std::make_unique<platform::HttpSession>(std::move(*session));
    }
    platform::HttpResult result;
    if (client) {
      platform::HttpRequest request;
      request.url = url;
      request.headers = {{"User-Agent", std::string(kit::FleetConstants::wireUserAgent)}};
      request.limits.connect = self->options_.timing.exitTestConnect;
      request.limits.idle = self->options_.timing.exitTestIdle;
      request.limits.maxBodyBytes = kEchoBodyLimit;
      result = client->perform(request);
    } else {
      // A missing client becomes an ordinary error result, so it is logged by the same branch as a
      // failed request.
      result.error = platform::HttpError{platform::url_error::kCannotConnectToHost, "The SOCKS port is not usable."};
    }
    auto provider = self->provider();
    if (!provider) return;
    // A reply without an error but with an empty or non-UTF-8 body leaves no log line.
    if (result.error) {
      provider->log("SOCKS5 test FAILED: " + result.error->description);
    } else if (result.response && !result.response->body.empty() && isUTF8(result.response->body)) {
      provider->log("SOCKS5 EXIT IP: " + trimmed(result.response->body));
    }
  });
}

void ProviderWork::handleAppMessage(const std::string& data, const std::function<void(std::optional<std::string>)>& reply) {
  // Text that is not UTF-8 is answered with none, as is an unknown message at the end, so the
  // sender gets an answer in both cases.
  if (!isUTF8(data)) {
    if (reply) reply(std::nullopt);
    return;
  }
  if (data == "get-stats") {
    auto p = provider();
    if (!p) {
      if (reply) reply(std::nullopt);
      return;
    }
    // The reply holds the counters as they were before the heartbeat pass it triggers.
    const auto stats = p->environment().bridge->getStats();
    // sync keeps this pass from overlapping a heartbeat tick and waits for it to end, so the
    // stored figures are up to date before the reply goes out.
    p->statsQueue().sync([this] { heartbeatPass(Write::figures); });
    // The ordered type keeps "tx" before "rx" in the text.
    if (reply) reply(nlohmann::ordered_json{{"tx", stats.txBytes}, {"rx", stats.rxBytes}}.dump());
    return;
  }
  if (data.starts_with("guardian-")) {
    if (reply) guardian_->handleGuardianMessage(data, reply);
    return;
  }
  if (reply) reply(std::nullopt);
}

// Judges by the text alone and handles nothing. The prefix is the one handleAppMessage uses, so a
// message that would not reach the Guardian gives false.
bool ProviderWork::queuesAppMessageOnly(std::string_view data) const {
  return data.starts_with("guardian-") && GuardianWork::answeredWithSnapshotOnly(data);
}

std::optional<std::string> ProviderWork::handleGuardianMessage(const std::string& message) {
  return guardian_->handleGuardianMessage(message);
}

}  // namespace sarn::tunnel
