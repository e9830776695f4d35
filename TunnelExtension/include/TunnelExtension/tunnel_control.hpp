// The control socket's requests carried out by the daemon: saved configurations from the shared
// directory, starts checked against them, and the tunnel's status and messages through the
// service that hosts the provider. One tunnel runs at a time; its configuration is the active one.
#pragma once

#include "TunnelExtension/tunnel_service.hpp"
#include "TunnelExtension/wgtcp_profile_file.hpp"

#include <platform/tunnel_control/handler.hpp>
#include <platform/tunnel_control/preferences_store.hpp>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sarn::tunnel {

class TunnelControl final : public platform::TunnelControlHandler, public std::enable_shared_from_this<TunnelControl> {
 public:
  // `files`: where the saved configurations' file work runs (off the server's strand).
  // `wgtcpProfile`: where a handed-over profile is kept; none refuses the hand-over.
  TunnelControl(std::shared_ptr<TunnelService> service, std::shared_ptr<platform::TunnelPreferencesStore> preferences,
                std::string tunnelBundleIdentifier, asio::any_io_executor files,
                std::shared_ptr<const WgtcpProfileFile> wgtcpProfile = nullptr);

  // Status changes of the tunnel, with the active configuration's identifier (the server's
  // publishStatus). Set before the first start.
  void setPublisher(std::function<void(std::string identifier, platform::TunnelStatus status)> publish);

  asio::awaitable<platform::ControlResult<std::vector<platform::TunnelConfiguration>>> loadPreferences() override;
  asio::awaitable<platform::ControlResult<platform::TunnelConfiguration>> savePreferences(
      platform::TunnelConfiguration configuration) override;
  asio::awaitable<platform::ControlResult<void>> start(std::string identifier, std::optional<nlohmann::json> options) override;
  asio::awaitable<platform::ControlResult<void>> stop(std::string identifier) override;
  asio::awaitable<platform::TunnelStatus> status(std::string identifier) override;
  asio::awaitable<std::vector<platform::IdentifiedStatus>> statuses() override;
  asio::awaitable<platform::ControlResult<std::optional<platform::Bytes>>> message(std::string identifier,
                                                                                   platform::Bytes data,
                                                                                   bool wantsReply) override;
  asio::awaitable<platform::ControlResult<void>> setWgtcpProfile(std::optional<nlohmann::json> profile) override;

 private:
  platform::TunnelStatus statusOf(const std::string& identifier, bool saved) const;
  std::optional<std::string> activeIdentifier() const;

  std::shared_ptr<TunnelService> service_;
  std::shared_ptr<platform::TunnelPreferencesStore> preferences_;
  std::string tunnelBundleIdentifier_;
  asio::any_io_executor files_;
  std::shared_ptr<const WgtcpProfileFile> wgtcpProfile_;
  mutable std::mutex mutex_;
  // The configuration whose tunnel runs, or ran last.
  std::optional<std::string> active_;
  std::function<void(std::string, platform::TunnelStatus)> publish_;
};

}  // namespace sarn::tunnel
