// A tunnel daemon for tests: the real control-socket server in a temporary shared directory, with a
// handler that keeps configurations in memory and whose tunnel connects and stops on command.
#pragma once

#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/preferences_store.hpp>
#include <platform/tunnel_control/server.hpp>

#include <asio/post.hpp>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sarn::platform::testing {

// Plays the tunnel provider behind the control server and records what was asked of it. Requests
// arrive at the handler's coroutines, which work on its tables under one mutex; status changes go
// through setStatus() to the publisher, which the daemon class points at its current server.
// Stopping and restarting replace only the server, so configurations, statuses and recorded calls
// live on in the handler. No coroutine here holds the mutex across a suspension, and new ones must
// keep to that.
class FakeTunnelHandler final : public TunnelControlHandler {
 public:
  using MessageHook =
      std::function<asio::awaitable<ControlResult<std::optional<Bytes>>>(std::string identifier, Bytes data, bool wantsReply)>;
  using Publish = std::function<void(const IdentifiedStatus&)>;

  explicit FakeTunnelHandler(std::string tunnelBundleIdentifier) : bundle_(std::move(tunnelBundleIdentifier)) {}

  // Where status changes go (the server's publishStatus).
  void setPublisher(Publish p) {
    std::lock_guard lock(mutex_);
    publish_ = std::move(p);
  }
  // A start goes to connecting; with this set it goes on to connected at once.
  void setConnectOnStart(bool v) {
    std::lock_guard lock(mutex_);
    connectOnStart_ = v;
  }
  // Answers messages while a provider runs; without a hook the reply is the message itself.
  void setMessageHook(MessageHook h) {
    std::lock_guard lock(mutex_);
    messageHook_ = std::move(h);
  }
  // Sets a status as the daemon would and pushes it.
  void setStatus(const std::string& identifier, TunnelStatus s) {
    // The publisher is copied under the lock and called after its release: mutex_ is not
    // recursive, so a publisher that came back into the handler would otherwise deadlock.
    Publish p;
    {
      std::lock_guard lock(mutex_);
      statuses_[identifier] = s;
      p = publish_;
    }
    if (p) p(IdentifiedStatus{identifier, std::move(s)});
  }
  std::vector<TunnelConfiguration> configurations() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

  struct StartCall {
    std::string identifier;
    std::optional<nlohmann::json> options;
  };
  std::vector<StartCall> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::vector<std::pair<std::string, Bytes>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Every profile handed over, in order (none: a removal).
  std::vector<std::optional<nlohmann::json>> wgtcpProfiles() const {
    std::lock_guard lock(mutex_);
    return wgtcpProfiles_;
  }

  asio::awaitable<ControlResult<std::vector<TunnelConfiguration>>> loadPreferences() override {
    co_return configurations();
  }
  asio::awaitable<ControlResult<TunnelConfiguration>> savePreferences(TunnelConfiguration c) override {
    std::lock_guard lock(mutex_);
    co_return tunnel_control::applySave(saved_, std::move(c));
  }
  asio::awaitable<ControlResult<void>> start(std::string identifier, std::optional<nlohmann::json> options) override {
    bool connect = false;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the checks, so starts() also lists refused and repeated starts.
      starts_.push_back(StartCall{identifier, options});
      auto ok = tunnel_control::startableConfiguration(saved_, identifier, bundle_);
      if (!ok) co_return ok.failure();
      const auto now = statusLocked(identifier).status;
      // Already up or on its way: the start succeeds and no status is pushed again.
      if (now == VpnStatus::connecting || now == VpnStatus::connected || now == VpnStatus::reasserting) co_return ControlResult<void>();
      connect = connectOnStart_;
    }
    // setStatus() takes the lock, so it has to be free by now. With connectOnStart_ set one start
    // pushes two statuses, connecting and then connected; without it the tunnel stays at
    // connecting until the test calls setStatus().
    setStatus(identifier, TunnelStatus{VpnStatus::connecting, std::nullopt, std::nullopt});
    if (connect) setStatus(identifier, TunnelStatus{VpnStatus::connected, Date::now(), std::nullopt});
    co_return ControlResult<void>();
  }
  asio::awaitable<ControlResult<void>> stop(std::string identifier) override {
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      stops_.push_back(identifier);
      const auto now = statusLocked(identifier).status;
      // An identifier with neither a status nor a configuration is invalid, so stopping it, like
      // stopping a disconnected tunnel, succeeds without a push.
      running = now != VpnStatus::invalid && now != VpnStatus::disconnected;
    }
    if (running) {
      setStatus(identifier, TunnelStatus{VpnStatus::disconnecting, std::nullopt, std::nullopt});
      setStatus(identifier, TunnelStatus{VpnStatus::disconnected, std::nullopt, std::nullopt});
    }
    co_return ControlResult<void>();
  }
  asio::awaitable<TunnelStatus> status(std::string identifier) override {
    std::lock_guard lock(mutex_);
    co_return statusLocked(identifier);
  }
  asio::awaitable<ControlResult<void>> setWgtcpProfile(std::optional<nlohmann::json> profile) override {
    std::lock_guard lock(mutex_);
    wgtcpProfiles_.push_back(std::move(profile));
    co_return ControlResult<void>();
  }
  asio::awaitable<std::vector<IdentifiedStatus>> statuses() override {
    std::lock_guard lock(mutex_);
    std::vector<IdentifiedStatus> out;
    // Goes by the saved configurations: a status set for an identifier that was never saved is
    // left out.
    for (const auto& c : saved_) out.push_back(IdentifiedStatus{c.identifier, statusLocked(c.identifier)});
    co_return out;
  }
  asio::awaitable<ControlResult<std::optional<Bytes>>> message(std::string identifier, Bytes data, bool wantsReply) override {
    MessageHook hook;
    {
      std::lock_guard lock(mutex_);
      // Stores a copy, because data itself is moved on to the hook or the reply below. Messages
      // refused for want of a running provider are listed too.
      messages_.emplace_back(identifier, data);
      const auto now = statusLocked(identifier).status;
      if (now != VpnStatus::connected && now != VpnStatus::reasserting)
        co_return ControlFailure{std::string(tunnel_control::kNotRunning), "no tunnel provider is running"};
      hook = messageHook_;
    }
    // The hook runs with the lock released, as it may suspend and resume on another thread. The
    // local copy stays in this coroutine's frame until the hook's coroutine ends, so a lambda's
    // captures survive a setMessageHook() in between.
    if (hook) co_return co_await hook(std::move(identifier), std::move(data), wantsReply);
    if (!wantsReply) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(data));
  }

 private:
  // Callers hold mutex_. A status that was set wins, even when no configuration is saved under the
  // identifier; a saved configuration without one gets the default TunnelStatus; anything else is
  // invalid.
  TunnelStatus statusLocked(const std::string& identifier) const {
    if (auto it = statuses_.find(identifier); it != statuses_.end()) return it->second;
    for (const auto& c : saved_)
      if (c.identifier == identifier) return TunnelStatus{};
    return TunnelStatus{VpnStatus::invalid, std::nullopt, std::nullopt};
  }

  const std::string bundle_;
  mutable std::mutex mutex_;
  Publish publish_;
  bool connectOnStart_ = true;
  MessageHook messageHook_;
  std::vector<TunnelConfiguration> saved_;
  std::map<std::string, TunnelStatus> statuses_;
  std::vector<StartCall> starts_;
  std::vector<std::string> stops_;
  std::vector<std::pair<std::string, Bytes>> messages_;
  std::vector<std::optional<nlohmann::json>> wgtcpProfiles_;
};

// The fake handler behind a real server listening in a fresh temporary directory.
class FakeTunnelDaemon {
 public:
  static constexpr const char* kBundle = "com.sarnvpn.tunnel.sysext";

  explicit FakeTunnelDaemon(asio::any_io_executor executor, TunnelControlServer::Options options = {})
      : executor_(std::move(executor)), options_(std::move(options)), handler_(std::make_shared<FakeTunnelHandler>(kBundle)) {
    ::chmod(dir_.path().c_str(), 0755);
    // Replaces any directory given in the options, and stays in options_ so that restart() listens
    // in the same place.
    options_.directory = dir_.path();
    listen();
  }
  ~FakeTunnelDaemon() { stop(); }

  FakeTunnelHandler& handler() { return *handler_; }
  // Usable only while the daemon listens: server_ is null between stop() and restart().
  TunnelControlServer& server() { return *server_; }
  std::filesystem::path socketPath() const { return dir_.path() / "tunnel.sock"; }
  const std::filesystem::path& directory() const { return dir_.path(); }
  // Closes the server and waits until it is closed (the socket file goes with it), as a daemon
  // that exits. The handler keeps its configurations for a restart.
  void stop() {
    // Lets stop() be called again, as the destructor does after a test has stopped the daemon
    // itself.
    if (!server_) return;
    server_->close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This blocks the calling thread, so closing work that needs the executor must be able to run
    // on another one.
    while (!server_->closed()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake daemon did not close");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.reset();
  }
  // Listens again in the same directory, as a daemon that was started again.
  void restart() {
    stop();
    listen();
  }

 private:
  void listen() {
    auto server = TunnelControlServer::listen(executor_, handler_, options_);
    if (!server) throw std::runtime_error(server.failure().message);
    server_ = server.value();
    // The handler outlives each server, so it holds the server weakly: a stopped server is not
    // kept alive, and a status set while none listens is stored but not pushed.
    handler_->setPublisher([weak = std::weak_ptr<TunnelControlServer>(server_)](const IdentifiedStatus& s) {
      if (auto srv = weak.lock()) srv->publishStatus(s.identifier, s.status);
    });
    // Started after the publisher is set, so status changes from the first requests already go to
    // this server.
    server_->start();
  }

  // Declared first and so destroyed last, after the server that listens in it.
  TempDir dir_{"sarn-tunnel"};
  asio::any_io_executor executor_;
  TunnelControlServer::Options options_;
  std::shared_ptr<FakeTunnelHandler> handler_;
  std::shared_ptr<TunnelControlServer> server_;
};

}  // namespace sarn::platform::testing
