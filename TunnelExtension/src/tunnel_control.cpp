/*
 * Turns control requests into calls on the tunnel service, the preferences store and the profile
 * file. Store and file work goes through runOn to the files_ executor, and the coroutine resumes
 * on its own executor with the result. The service handles one run and knows no identifiers, so
 * active_, guarded by mutex_, remembers which configuration was last started; status, stop and
 * messages are matched against it. Status changes travel the other way: the service's observer
 * adds that identifier and calls the publisher.
 */
#include "TunnelExtension/tunnel_control.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <runtime/log.hpp>

#include <algorithm>

namespace sarn::tunnel {
namespace {

using platform::ControlFailure;
using platform::ControlResult;
namespace tc = platform::tunnel_control;

// The awaitable is lazy: calling this only stores `fn`, taken by value, in the coroutine frame.
// fn() runs once the task is spawned, on the executor it is spawned on.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> invoke(F fn) {
  co_return fn();
}

// Runs `fn` on `executor` and resumes the caller on its own executor with the result. (Callers
// build `fn` before the co_await: GCC 12 mishandles a lambda made inside a co_await expression.)
template <typename F>
auto runOn(asio::any_io_executor executor, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  auto task = invoke(std::move(fn));
  co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

// A provider's reply to one message, delivered once: a reply dropped without a call still answers
// (no data), so the request never waits for ever.
class ReplyOnce {
 public:
  using Deliver = std::function<void(std::optional<std::string>)>;
  explicit ReplyOnce(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~ReplyOnce() {
    // Takes no lock: this runs when the last shared owner lets go, so no call can be under way.
    if (deliver_) deliver_(std::nullopt);
  }
  void operator()(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    // The exchange empties deliver_ before the call: of two replies "a" and "b" only "a" goes out,
    // and the destructor then finds nothing to send.
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(reply));
  }

 private:
  std::mutex mutex_;
  Deliver deliver_;
};

// The provider's reply, awaited: its callback may come on any thread. `delivered` tells whether a
// provider took the message.
asio::awaitable<std::optional<std::string>> awaitReply(std::shared_ptr<TunnelService> service, std::string data,
                                                       std::shared_ptr<bool> delivered) {
  using Signature = void(std::optional<std::string>);
  auto initiation = [service, delivered, data = std::move(data)](auto handler) mutable {
    // The completion handler can only be moved, while std::function needs a copyable target, so
    // the callbacks share it through a pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto once = std::make_shared<ReplyOnce>([shared](std::optional<std::string> reply) {
      auto executor = asio::get_associated_executor(*shared);
      // Posted rather than called, so that the coroutine resumes on its own executor and not on
      // the provider's thread.
      asio::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
    });
    // Not handed over: `once` answers no data as it goes, and the caller reports not-running.
    *delivered = service->sendMessage(std::move(data), [once](std::optional<std::string> reply) { (*once)(std::move(reply)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(initiation),
                                                                                      asio::use_awaitable);
}

ControlFailure notRunning() { return {std::string(tc::kNotRunning), "The tunnel is not running."}; }

}  // namespace

// The service and the preferences are used unchecked and must not be null; a null wgtcpProfile
// makes setWgtcpProfile fail. A shared_ptr must own the object before setPublisher, which relies
// on weak_from_this.
TunnelControl::TunnelControl(std::shared_ptr<TunnelService> service,
                             std::shared_ptr<platform::TunnelPreferencesStore> preferences,
                             std::string tunnelBundleIdentifier, asio::any_io_executor files,
                             std::shared_ptr<const WgtcpProfileFile> wgtcpProfile)
    : service_(std::move(service)),
      preferences_(std::move(preferences)),
      tunnelBundleIdentifier_(std::move(tunnelBundleIdentifier)),
      files_(std::move(files)),
      wgtcpProfile_(std::move(wgtcpProfile)) {}

void TunnelControl::setPublisher(std::function<void(std::string, platform::TunnelStatus)> publish) {
  {
    std::lock_guard lock(mutex_);
    publish_ = std::move(publish);
  }
  // A strong pointer here would make a cycle, since this object owns the service and the service
  // keeps its observers.
  std::weak_ptr<TunnelControl> weak = weak_from_this();
  service_->observe([weak](const platform::TunnelStatus& status) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(std::string, platform::TunnelStatus)> publish;
    std::optional<std::string> active;
    {
      std::lock_guard lock(self->mutex_);
      publish = self->publish_;
      active = self->active_;
    }
    // Called outside the lock, so the publisher may call back into this object. Before the first
    // start there is no identifier, and the change is dropped.
    if (publish && active) publish(*active, status);
  });
}

// Stays set after a stop, so that the final disconnected status and its last error are still
// reported under the configuration that ran.
std::optional<std::string> TunnelControl::activeIdentifier() const {
  std::lock_guard lock(mutex_);
  return active_;
}

asio::awaitable<ControlResult<std::vector<platform::TunnelConfiguration>>> TunnelControl::loadPreferences() {
  auto load = [preferences = preferences_] { return ControlResult(preferences->load()); };
  co_return co_await runOn(files_, std::move(load));
}

asio::awaitable<ControlResult<platform::TunnelConfiguration>> TunnelControl::savePreferences(
    platform::TunnelConfiguration configuration) {
  auto save = [preferences = preferences_, configuration = std::move(configuration)]() mutable {
    return preferences->save(std::move(configuration));
  };
  co_return co_await runOn(files_, std::move(save));
}

// Success means only that the request was accepted; how the provider's start went shows later in
// the status. A configuration that fails the check leaves active_ as it was.
asio::awaitable<ControlResult<void>> TunnelControl::start(std::string identifier, std::optional<nlohmann::json> options) {
  auto check = [preferences = preferences_, identifier, bundle = tunnelBundleIdentifier_] {
    return preferences->startable(identifier, bundle);
  };
  auto startable = co_await runOn(files_, std::move(check));
  if (!startable) co_return startable.failure();
  {
    std::lock_guard lock(mutex_);
    // A tunnel that is starting or up stays as it is, whichever configuration asked.
    if (service_->running() && active_ && *active_ != identifier) co_return ControlResult<void>();
    // Set before the service starts, because the connecting status is published under active_. A
    // repeated start of the same identifier also gets here: the service ignores it while the run
    // is live and keeps it as a restart once a stop was requested.
    active_ = identifier;
  }
  service_->start(startable.value().providerConfiguration, std::move(options));
  co_return ControlResult<void>();
}

// A stop for a configuration other than the active one succeeds without effect, so it cannot end
// another's tunnel. The result comes back before the provider has stopped.
asio::awaitable<ControlResult<void>> TunnelControl::stop(std::string identifier) {
  if (activeIdentifier() == identifier) service_->stop(platform::StopReason::userInitiated);
  co_return ControlResult<void>();
}

// With "A" active, "A" gets the service's status even if it is no longer saved, while "B" is
// disconnected if saved and invalid if not.
platform::TunnelStatus TunnelControl::statusOf(const std::string& identifier, bool saved) const {
  if (activeIdentifier() == identifier) return service_->status();
  return platform::TunnelStatus{saved ? platform::VpnStatus::disconnected : platform::VpnStatus::invalid, std::nullopt,
                                std::nullopt};
}

asio::awaitable<platform::TunnelStatus> TunnelControl::status(std::string identifier) {
  auto load = [preferences = preferences_] { return preferences->load(); };
  const auto saved = co_await runOn(files_, std::move(load));
  const bool known = std::any_of(saved.begin(), saved.end(), [&](const auto& c) { return c.identifier == identifier; });
  co_return statusOf(identifier, known);
}

asio::awaitable<std::vector<platform::IdentifiedStatus>> TunnelControl::statuses() {
  auto load = [preferences = preferences_] { return preferences->load(); };
  const auto saved = co_await runOn(files_, std::move(load));
  std::vector<platform::IdentifiedStatus> out;
  for (const auto& c : saved) out.push_back({c.identifier, statusOf(c.identifier, true)});
  co_return out;
}

asio::awaitable<ControlResult<std::optional<platform::Bytes>>> TunnelControl::message(std::string identifier,
                                                                                     platform::Bytes data,
                                                                                     bool wantsReply) {
  if (activeIdentifier() != identifier || !service_->running()) co_return notRunning();
  std::string text(data.begin(), data.end());
  if (!wantsReply) {
    // The run may have ended since the check above; the service then refuses the message.
    if (!service_->sendMessage(std::move(text), nullptr)) co_return notRunning();
    co_return ControlResult<std::optional<platform::Bytes>>(std::nullopt);
  }
  auto delivered = std::make_shared<bool>(false);
  auto task = awaitReply(service_, std::move(text), delivered);
  const auto reply = co_await std::move(task);
  // An empty reply has two meanings: with `delivered` false no provider took the message, with it
  // true the provider answered without data, which is a success.
  if (!*delivered) co_return notRunning();
  if (!reply) co_return ControlResult<std::optional<platform::Bytes>>(std::nullopt);
  co_return ControlResult<std::optional<platform::Bytes>>(platform::Bytes(reply->begin(), reply->end()));
}

asio::awaitable<ControlResult<void>> TunnelControl::setWgtcpProfile(std::optional<nlohmann::json> profile) {
  if (!wgtcpProfile_) co_return ControlFailure{std::string(tc::kFailed), "This tunnel service keeps no profile."};
  // The next start reads it; a tunnel that runs keeps the profile it started with.
  auto keep = [file = wgtcpProfile_, profile = std::move(profile)] {
    const bool removing = !profile;
    std::string error = removing ? file->remove() : file->save(profile->dump());
    if (!error.empty()) SARN_LOG_ERROR("sarn-tunneld", "the WireGuard-over-TCP profile was not kept: {}", error);
    else if (removing) SARN_LOG_INFO("sarn-tunneld", "the WireGuard-over-TCP profile was removed");
    else SARN_LOG_INFO("sarn-tunneld", "a WireGuard-over-TCP profile was handed over");
    return error;
  };
  const std::string error = co_await runOn(files_, std::move(keep));
  // The detailed reason, which names the file's path, stays in the log; the client gets a general
  // message.
  if (!error.empty()) co_return ControlFailure{std::string(tc::kFailed), "The tunnel service could not keep the profile."};
  co_return ControlResult<void>();
}

}  // namespace sarn::tunnel
