// A scripted provider and a recording network for tests of the service that hosts providers.
#pragma once

#include "TunnelExtension/tunnel_service.hpp"

#include "provider_fixture.hpp"

namespace sarn::tunnel::testing {

using platform::StopReason;
using platform::VpnError;

// Records what the service asks of the machine's networking.
class FakeNetwork final : public platform::TunnelNetwork {
 public:
  // Keeps only a reference, so the Events object must outlive the network.
  explicit FakeNetwork(Events& events) : events_(events) {}
  // An error set by failApply is returned by all later applies until another call replaces it;
  // before that the text is empty. The call is recorded in both cases.
  std::string apply(const platform::PacketTunnelNetworkSettings&) override {
    events_.add("apply");
    std::lock_guard lock(mutex_);
    return applyError_;
  }
  // Descriptor 9 is the only one with an interface name, so a test chooses between a found and a
  // missing tunnel interface by the number it uses.
  std::optional<std::string> interfaceName(int fd) const override {
    return fd == 9 ? std::optional<std::string>("utun0") : std::nullopt;
  }
  void teardown(bool keepInterface) override { events_.add(keepInterface ? "teardown-keep" : "teardown"); }
  void recover() override { events_.add("recover"); }
  void failApply(std::string error) {
    std::lock_guard lock(mutex_);
    applyError_ = std::move(error);
  }

 private:
  Events& events_;
  std::mutex mutex_;
  std::string applyError_;
};

// A provider whose start and stop completions the test gives.
class FakeProvider final : public platform::PacketTunnelProvider {
 public:
  // The number goes into the event texts, such as \"start#2\", so that a test can tell several
  // providers apart in one list.
  FakeProvider(Events& events, std::shared_ptr<platform::PacketTunnelHost> host, int number)
      : events_(events), host_(std::move(host)), number_(std::to_string(number)) {}
  // The event is added last, when the completion is already stored. A test that waits for
  // \"start#1\" can therefore call completeStart straight away.
  void startTunnel(std::optional<nlohmann::json> options, platform::ErrorCompletion completion) override {
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
    startCompletion_ = std::move(completion);
    events_.add("start#" + number_);
  }
  // As with the start, the completion is in place before the event appears. The number in brackets
  // is the integer value of the reason.
  void stopTunnel(StopReason reason, std::function<void()> completion) override {
    {
      std::lock_guard lock(mutex_);
      stopCompletion_ = std::move(completion);
    }
    events_.add("stop#" + number_ + "(" + std::to_string(static_cast<int>(reason)) + ")");
  }
  void handleAppMessage(std::string data, std::function<void(std::optional<std::string>)> completion) override {
    events_.add("message#" + number_ + ":" + data);
    // "drop": the reply is let go without an answer.
    if (completion && data != "drop") completion("reply to " + data);
  }
  bool queuesAppMessageOnly(std::string_view data) const override { return data.starts_with("queued-"); }
  // Needs a startTunnel whose completion has not been used yet. The completion is moved out under
  // the lock and called after its release, because it may lead back into this provider, whose
  // mutex is not recursive.
  void completeStart(std::optional<VpnError> error = std::nullopt) {
    platform::ErrorCompletion c;
    {
      std::lock_guard lock(mutex_);
      c = std::move(startCompletion_);
    }
    c(std::move(error));
  }
  // Takes one stopTunnel, and calls its completion outside the lock for the same reason as
  // completeStart.
  void completeStop() {
    std::function<void()> c;
    {
      std::lock_guard lock(mutex_);
      c = std::move(stopCompletion_);
    }
    c();
  }
  platform::PacketTunnelHost& host() { return *host_; }
  // Drops completions never called (they hold the service that holds this provider).
  void forget() {
    std::lock_guard lock(mutex_);
    startCompletion_ = nullptr;
    stopCompletion_ = nullptr;
  }

 private:
  Events& events_;
  std::shared_ptr<platform::PacketTunnelHost> host_;
  std::string number_;
  std::mutex mutex_;
  std::optional<nlohmann::json> options_;
  platform::ErrorCompletion startCompletion_;
  std::function<void()> stopCompletion_;
};

}  // namespace sarn::tunnel::testing
