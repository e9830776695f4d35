// The world a tunnel daemon under test reaches out to: a client network namespace whose only link
// leads to an exit namespace, where the exit simulator listens and a web server answers on an
// address of the exit's own. Without the tunnel the client cannot reach that address.
#pragma once

#include "support/daemon_runner.hpp"
#include "support/netns.hpp"
#include "support/test_peers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::tunnel::testing {

class ExitWorld {
 public:
  struct Options {
    std::string tag;                // names the namespaces and links, with the process id
    int subnet = 1;                 // the link is 10.200.<subnet>.0/30: client .1, exit .2
    std::string webAddress;         // the web server's address, on the exit's loopback
    std::string webName;            // when set, the exit resolves it to the web server, and it may be dialled
    std::filesystem::path exitsim;  // the exit simulator program
    std::filesystem::path output;   // where its output goes
  };

  // Empty when the world is up, else what failed. Every part built so far goes again when the
  // object goes.
  std::string start(Options options);
  ~ExitWorld();

  const bridge::testing::Netns& client() const { return *client_; }
  const std::string& clientName() const { return client_->name(); }
  const std::string& exitName() const { return exit_->name(); }
  // The client's own address on its link.
  std::string clientAddress() const;
  // The client namespace's own /etc (resolv.conf names the exit; hosts has "exit.test").
  const std::filesystem::path& clientEtc() const { return clientEtc_; }
  std::string exitAddress() const;
  const std::string& exitKey() const { return exitKey_; }
  int exitPort() const { return exitPort_; }
  // The remote configuration that sends the daemon's SarnSocket transport to this exit.
  nlohmann::json transportConfig() const;
  ChildProcess& exitsim() { return *exitsim_; }
  const bridge::testing::HttpTestServer& web() const { return *web_; }

  // The WireGuard-over-TCP test server (`program`, its configuration and output in `dir`) in the
  // exit on <exit address>:7443, its inner network 10.66.0.0/24 on a TUN device there; the client
  // is 10.66.0.2 with fresh keys. Empty when it serves, else what failed.
  struct WireGuardKeys {
    std::string clientPrivate, clientPublic, serverPublic;
  };
  std::string serveWireGuard(const std::filesystem::path& program, const std::filesystem::path& dir, WireGuardKeys& keys);
  // Whether that server still runs.
  bool wireGuardRunning() { return wireGuard_ && !wireGuard_->waitExit(std::chrono::milliseconds(0)); }

 private:
  Options options_;
  std::unique_ptr<bridge::testing::Netns> client_, exit_;
  std::filesystem::path clientEtc_, exitEtc_;
  std::unique_ptr<bridge::testing::HttpTestServer> web_;
  std::optional<ChildProcess> exitsim_;
  std::optional<ChildProcess> wireGuard_;
  std::string exitKey_;
  int exitPort_ = 0;
};

}  // namespace sarn::tunnel::testing
