/*
 * Bridges the main queue and the tunnel daemon's client. Each request is a coroutine spawned on
 * the client's executor, and its answer is posted back to the main queue, where the cached
 * statuses, providers and waiting events are updated. Status pushes come over the same queue into
 * onStatus() and deliverEvents(), which holds changes back while a configuration's provider is
 * looked up. The object must be owned by a shared_ptr, as create() arranges, since the callbacks
 * hold weak_from_this().
 */
#include <sarnvpn/connection/daemon_tunnel_service.hpp>

#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>

namespace sarn::app {
namespace {

namespace tc = platform::tunnel_control;
using platform::TunnelControlClient;

SessionStatus sessionStatus(const platform::TunnelStatus& s) { return SessionStatus{s.status, s.connectedDate}; }

// The operations as plain functions: GCC 12 mishandles coroutine lambdas with captures.
// With `pushed`, the status of every configuration not in it is read too.
asio::awaitable<DaemonTunnelService::Loaded> loadOp(std::shared_ptr<TunnelControlClient> client,
                                                    std::optional<std::set<std::string>> pushed) {
  DaemonTunnelService::Loaded out;
  out.configurations = co_await client->loadPreferences();
  // Without a pushed set no status is read at all, which is enough for the provider look-up in
  // deliverEvents().
  if (!out.configurations || !pushed) co_return out;
  for (const auto& c : out.configurations.value()) {
    if (pushed->count(c.identifier)) continue;
    auto st = co_await client->status(c.identifier);
    // A status that cannot be read just leaves its identifier out; the list itself still counts.
    if (st) out.statuses.emplace(c.identifier, st.value());
  }
  co_return out;
}

// The operations take their arguments by value, so that these live in the coroutine frame. A
// reference could dangle, because the coroutine goes on after the caller has returned.
asio::awaitable<ControlResult<TunnelConfiguration>> saveOp(std::shared_ptr<TunnelControlClient> client, TunnelConfiguration c) {
  co_return co_await client->savePreferences(std::move(c));
}

asio::awaitable<ControlResult<void>> startOp(std::shared_ptr<TunnelControlClient> client, std::string identifier) {
  co_return co_await client->start(std::move(identifier));
}

asio::awaitable<ControlResult<void>> profileOp(std::shared_ptr<TunnelControlClient> client,
                                               std::optional<nlohmann::json> profile) {
  co_return co_await client->setWgtcpProfile(std::move(profile));
}

asio::awaitable<ControlResult<void>> stopOp(std::shared_ptr<TunnelControlClient> client, std::string identifier) {
  co_return co_await client->stop(std::move(identifier));
}

asio::awaitable<std::optional<Bytes>> messageOp(std::shared_ptr<TunnelControlClient> client, std::string identifier, Bytes data) {
  auto r = co_await client->message(std::move(identifier), std::move(data), true);
  // A refused or failed send is the same as no data.
  if (!r) co_return std::nullopt;
  co_return std::move(r.value());
}

}  // namespace

std::shared_ptr<DaemonTunnelService> DaemonTunnelService::create(MainQueue& queue, std::shared_ptr<TunnelControlClient> client) {
  return std::shared_ptr<DaemonTunnelService>(new DaemonTunnelService(queue, std::move(client)));
}

DaemonTunnelService::DaemonTunnelService(MainQueue& queue, std::shared_ptr<TunnelControlClient> client)
    : queue_(queue), client_(std::move(client)) {}

// Operations in flight hold the client through their own shared_ptr, so it may outlive this
// object; run() then drops their answers at its weak check.
DaemonTunnelService::~DaemonTunnelService() { client_->close(); }

// Runs op on the client's executor and gives its value to done on the main queue. A done may
// capture plain this, as loadAll() and save() do, because it is skipped once the service is gone.
// The queue is held by address and has to outlive the operations in flight.
template <typename T>
void DaemonTunnelService::run(asio::awaitable<T> op, std::function<void(T)> done) {
  asio::co_spawn(client_->executor(), std::move(op),
                 [weak = weak_from_this(), queue = &queue_, done = std::move(done)](std::exception_ptr error, T value) mutable {
                   // After an exception done is still called, with the value asio passes beside
                   // the error: a T made by its default constructor.
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       SARN_LOG_ERROR("sarnvpn", "a tunnel service call failed: {}", e.what());
                     } catch (...) {
                     }
                   }
                   queue->post([weak, done = std::move(done), value = std::move(value)]() mutable {
                     if (weak.lock() && done) done(std::move(value));
                   });
                 });
}

void DaemonTunnelService::loadAll(Done<Configurations> done) {
  // The operation gets a copy of pushed_ as it is now. The callback looks at the member again,
  // since it may have grown while the daemon was answering.
  run<Loaded>(loadOp(client_, pushed_), [this, done = std::move(done)](Loaded loaded) {
    if (loaded.configurations) remember(loaded.configurations.value());
    // A push that came meanwhile is newer than the answer.
    for (const auto& [id, st] : loaded.statuses)
      if (!pushed_.count(id)) statuses_[id] = sessionStatus(st);
    // The caches are filled before done runs, so done can already ask status() about the
    // configurations it receives.
    done(std::move(loaded.configurations));
  });
}

void DaemonTunnelService::save(TunnelConfiguration configuration, Done<TunnelConfiguration> done) {
  run<ControlResult<TunnelConfiguration>>(saveOp(client_, std::move(configuration)),
                                          [this, done = std::move(done)](ControlResult<TunnelConfiguration> saved) {
                                            if (saved) remember(saved.value());
                                            done(std::move(saved));
                                          });
}

// Loads the full list and picks one entry from it. A failed load passes its own failure on, so
// kNoConfiguration means that the list came but did not hold the identifier.
void DaemonTunnelService::load(std::string identifier, Done<TunnelConfiguration> done) {
  loadAll([identifier = std::move(identifier), done = std::move(done)](ControlResult<Configurations> list) {
    if (!list) return done(list.failure());
    for (auto& c : list.value())
      if (c.identifier == identifier) return done(std::move(c));
    done(ControlFailure{std::string(tc::kNoConfiguration), "The tunnel configuration is no longer saved."});
  });
}

// Answers from the cache without asking the daemon. An identifier for which no status was read or
// pushed gives a default SessionStatus.
SessionStatus DaemonTunnelService::status(const std::string& identifier) const {
  const auto it = statuses_.find(identifier);
  return it == statuses_.end() ? SessionStatus{} : it->second;
}

void DaemonTunnelService::start(const std::string& identifier, std::function<void(ControlResult<void>)> done) {
  run<ControlResult<void>>(startOp(client_, identifier), std::move(done));
}

void DaemonTunnelService::stop(const std::string& identifier) {
  run<ControlResult<void>>(stopOp(client_, identifier), [identifier](ControlResult<void> r) {
    if (!r) SARN_LOG_WARN("sarnvpn", "the tunnel daemon refused to stop {}: {}", identifier, r.failure().message);
  });
}

void DaemonTunnelService::sendMessage(const std::string& identifier, Bytes message,
                                      std::function<void(std::optional<Bytes>)> done) {
  run<std::optional<Bytes>>(messageOp(client_, identifier, std::move(message)), std::move(done));
}

void DaemonTunnelService::setWgtcpProfile(std::optional<nlohmann::json> profile,
                                          std::function<void(ControlResult<void>)> done) {
  run<ControlResult<void>>(profileOp(client_, std::move(profile)), std::move(done));
}

void DaemonTunnelService::observe(StatusHandler handler) {
  handler_ = std::move(handler);
  // The watch is set up once; a later call just swaps the handler. With nullptr the events go
  // nowhere, but statuses_ is still kept up to date.
  if (watching_) return;
  watching_ = true;
  client_->watch([weak = weak_from_this(), queue = &queue_](const platform::IdentifiedStatus& s) {
    // The status is copied into the posted job, because s is a reference that need not outlive the
    // watch callback.
    queue->post([weak, s] {
      if (auto self = weak.lock()) self->onStatus(s);
    });
  });
}

void DaemonTunnelService::remember(const Configurations& list) {
  for (const auto& c : list) remember(c);
}

void DaemonTunnelService::remember(const TunnelConfiguration& c) { providers_[c.identifier] = c.providerBundleIdentifier; }

void DaemonTunnelService::onStatus(platform::IdentifiedStatus s) {
  // The cache changes before the event is queued, so status() gives the newest state even while
  // the handler still waits for a look-up.
  statuses_[s.identifier] = sessionStatus(s.status);
  pushed_.insert(s.identifier);
  events_.push_back(std::move(s));
  deliverEvents();
}

void DaemonTunnelService::deliverEvents() {
  while (!events_.empty() && !resolving_) {
    const auto& next = events_.front();
    // An identifier that a successful load did not name is not looked up again; its changes go out
    // with an empty provider. Suppose a change of unknown A is followed by one of known B: A
    // starts the look-up, B waits behind it, and once the answer is in the loop sends A and then
    // B.
    if (!providers_.count(next.identifier) && lookedUp_.insert(next.identifier).second) {
      // Which provider a configuration belongs to decides who follows it: look it up once, and
      // hold the later changes back so that they keep their order.
      resolving_ = true;
      run<Loaded>(loadOp(client_, std::nullopt), [this, identifier = next.identifier](Loaded loaded) {
        if (loaded.configurations) remember(loaded.configurations.value());
        else lookedUp_.erase(identifier);  // the daemon went meanwhile: ask again at its next change
        resolving_ = false;
        deliverEvents();
      });
      return;
    }
    // The event leaves the queue before the handler runs, so a handler that leads back into
    // deliverEvents() does not get it twice.
    auto s = std::move(events_.front());
    events_.pop_front();
    const auto provider = providers_.find(s.identifier);
    SessionStatusChange change{s.identifier, provider == providers_.end() ? std::string() : provider->second,
                               sessionStatus(s.status)};
    if (handler_) handler_(change);
  }
}

}  // namespace sarn::app
