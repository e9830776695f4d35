// sarnvpn-ctl: connection control without a desktop. It finds the bundle property list and the
// shared directory as the daemons do and needs no display, session bus or Qt.
//
//   sarnvpn-ctl config fetch                 fetch, verify and store the remote configuration
//   sarnvpn-ctl config show                  the stored configuration and what the app reads of it
//   sarnvpn-ctl cid                          this install's client id, masked
//   sarnvpn-ctl wgtcp profile [--socks-port N]
//                                            the WireGuard-over-TCP profile (private key redacted)
//   sarnvpn-ctl status [--watch] | connect | disconnect | region <id>
//                                            the tunnel (see tunnel_commands.hpp)
//
// Exit status of "config fetch": 0 updated, 1 not updated, 3 no configuration on the server.
// Every command: 2 for a usage error. Log lines go to standard error; -v adds debug lines.
#include "tunnel_commands.hpp"

#include <sarnvpn/connection/connection_services.hpp>
#include <sarnvpn/connection/engine_clients.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>

#include <SarnVPNKit/redaction.hpp>
#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/runtime.hpp>

#include <fmt/format.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sarn;

constexpr int kUpdated = 0;
constexpr int kNotUpdated = 1;
constexpr int kUsage = 2;
constexpr int kNotFound = 3;

int usage() {
  std::cerr << "usage: sarnvpn-ctl [-v] config fetch | config show | cid | wgtcp profile [--socks-port N]\n"
               "       sarnvpn-ctl [-v] status [--watch] | connect | disconnect | region <id>\n";
  return kUsage;
}

std::string isoTime(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Context {
  std::shared_ptr<kit::BrandRuntime> brand = kit::BrandRuntime::shared();
  rt::Runtime runtime{1, 2, "sarnvpn-ctl"};
  app::ConnectionServices services = app::ConnectionServices::make({
      .brand = brand,
      .keychain = std::shared_ptr<app::Keychain>(app::makeUserKeychain(brand->keychainGroup())),
      .queue = app::onBlockingPool(runtime),
      .opener = std::make_shared<app::CoreConfigOpener>(),
      .generateKeypair = app::generateWgtcpKeypair,
  });
};

int configFetch(Context& ctx) {
  std::promise<std::pair<bool, bool>> done;
  ctx.services.fetch->refresh([&done](bool updated, bool notFound) { done.set_value({updated, notFound}); });
  const auto [updated, notFound] = done.get_future().get();
  if (updated) {
    std::cout << "updated\n";
    return kUpdated;
  }
  std::cout << (notFound ? "not found\n" : "not updated\n");
  return notFound ? kNotFound : kNotUpdated;
}

int configShow(Context& ctx) {
  const auto store = ctx.brand->defaults();
  if (!store) {
    std::cerr << "sarnvpn-ctl: the shared settings store is unavailable\n";
    return kNotUpdated;
  }
  const auto config = store->stringForKey("config");
  std::cout << "configVersion: " << store->stringForKey("configVersion").value_or("(none)") << "\n";
  if (const auto published = store->objectForKey("configPublishedAt"))
    std::cout << "configPublishedAt: " << fmt::format("{}", store->doubleForKey("configPublishedAt")) << " ("
              << isoTime(store->doubleForKey("configPublishedAt")) << ")\n";
  else
    std::cout << "configPublishedAt: (none)\n";

  const auto snapshot = ctx.services.policy->current();
  std::cout << "version: " << snapshot.version << "\n";
  std::cout << "regions:";
  for (const auto& [id, name] : snapshot.serverRegions) std::cout << " " << id << " (" << name << ")";
  std::cout << "\ntransport order:";
  for (const auto& t : snapshot.transportOrder) std::cout << " " << t;
  std::cout << "\nprotection: " << (snapshot.protectionEnabled ? "on" : "off");
  for (const auto& [name, bit] : snapshot.protectionCategories) std::cout << " " << name << "=" << bit;
  std::cout << "\nconfig: " << (config ? *config : std::string("(none stored)")) << "\n";
  return config ? 0 : kNotUpdated;
}

int clientId(Context& ctx) {
  // The id identifies the install to the services; only enough of it to tell installs apart.
  const std::string id = ctx.services.clientID->current();
  std::cout << (id.size() > 8 ? id.substr(0, 4) + "…" + id.substr(id.size() - 4) : std::string("…")) << "\n";
  return 0;
}

int wgtcpProfile(Context& ctx, std::uint16_t socksPort) {
  auto profile = ctx.services.provisioning->currentProfileJSON(socksPort, socksPort == 0);
  if (const auto store = ctx.brand->defaults()) {
    const double fetched = store->doubleForKey(app::WgtcpProvisioning::kFetchedAtKey);
    std::cout << "fetched at: " << (fetched > 0 ? isoTime(fetched) : std::string("(never)")) << "\n";
    std::cout << "issued for key: "
              << store->stringForKey(app::WgtcpProvisioning::kForPubkeyKey).value_or("(none)") << "\n";
  }
  if (!profile) {
    std::cout << "profile: (none)\n";
    return 1;
  }
  std::cout << "profile: " << kit::redactPrivateKeys(profile->view()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  log::Level level = log::Level::info;
  if (!args.empty() && args.front() == "-v") {
    level = log::Level::debug;
    args.erase(args.begin());
  }
  log::set_sink(log::stderr_sink());
  log::set_max_level(level);

  if (app::ctl::isTunnelCommand(args)) return app::ctl::runTunnelCommand(args);
  if (args == std::vector<std::string>{"config", "fetch"}) {
    Context ctx;
    return configFetch(ctx);
  }
  if (args == std::vector<std::string>{"config", "show"}) {
    Context ctx;
    return configShow(ctx);
  }
  if (args == std::vector<std::string>{"cid"}) {
    Context ctx;
    return clientId(ctx);
  }
  if (args.size() >= 2 && args[0] == "wgtcp" && args[1] == "profile") {
    std::uint16_t port = 0;
    if (args.size() == 4 && args[2] == "--socks-port") {
      const auto n = kit::conversions::parseInteger(args[3]);
      if (!n || *n < 1 || *n > 65535) return usage();
      port = static_cast<std::uint16_t>(*n);
    } else if (args.size() != 2) {
      return usage();
    }
    Context ctx;
    return wgtcpProfile(ctx, port);
  }
  return usage();
}
