// sarnvpn-ctl: connection control without a desktop. It finds the bundle property list and the
// shared directory as the daemons do and needs no display, session bus or Qt. The commands and
// their exit statuses are in kHelp below. Log lines go to the journal; -v sends them, with debug
// lines, to standard error instead.
#include "tunnel_commands.hpp"

#include <sarnvpn/connection/connection_services.hpp>
#include <sarnvpn/connection/engine_clients.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>

#include <SarnVPNKit/redaction.hpp>
#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/runtime.hpp>

#include <fmt/format.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace sarn;

// These values are the process's exit status and are promised to scripts in kHelp, so a change
// here needs the same change there. Other commands share them: configShow returns kNotUpdated when
// nothing is stored.
constexpr int kUpdated = 0;
constexpr int kNotUpdated = 1;
constexpr int kUsageStatus = 2;
constexpr int kNotFound = 3;

constexpr const char* kUsage = "usage: sarnvpn-ctl [-v] COMMAND [ARGS]  (sarnvpn-ctl --help lists the commands)\n";

constexpr const char* kHelp = R"(usage: sarnvpn-ctl [-v] COMMAND [ARGS]

Controls the SarnVPN tunnel and its configuration without the desktop app.

Commands:
  status [--watch]        what the tunnel is doing; --watch keeps printing each change
                          until interrupted
  connect                 connects (starting the tunnel service when needed) and waits
                          until the tunnel is up or the attempt failed
  disconnect              stops the tunnel and waits until it is down
  region ID               uses region ID ("auto" or an id of "config show") from the
                          next connect on; a connected tunnel reconnects
  config fetch            fetches, verifies and stores the remote configuration
  config show             the stored configuration and what the app reads of it
  cid                     this install's client id, masked
  wgtcp profile [--socks-port N]
                          the WireGuard-over-TCP profile, private key redacted;
                          N (1 to 65535) is the local SOCKS port to name in it

Options:
  -v                      log lines, debug ones included, to standard error
                          (otherwise they go to the journal)
  -h, --help              this text

Exit status:
  0  done             1  failed, or "config fetch" found nothing new
  2  usage error      3  "status": the tunnel daemon is not reachable;
                         "config fetch": no configuration on the server
  130, 143  interrupted by SIGINT or SIGTERM
)";

// Log lines of a command-line tool are noise on its terminal: the journal keeps them.
log::Sink journalSink() {
  // Target and message are string views and need not end in a zero byte, so they are printed with
  // explicit lengths; "%s" could read past their end.
  return [](log::Level level, std::string_view target, std::string_view message) {
    // Levels without a case of their own keep this value and are logged as debug.
    int priority = LOG_DEBUG;
    switch (level) {
      case log::Level::error: priority = LOG_ERR; break;
      case log::Level::warn: priority = LOG_WARNING; break;
      case log::Level::info: priority = LOG_INFO; break;
      default: break;
    }
    // Each field is a printf format followed by its arguments, and the null pointer ends the list;
    // a new field goes before it.
    sd_journal_send("MESSAGE=%.*s: %.*s", int(target.size()), target.data(), int(message.size()), message.data(),
                    "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=sarnvpn-ctl", nullptr);
  };
}

std::string isoTime(double seconds) {
  // The fraction is cut off: 86400.7 becomes 86400 and prints as 1970-01-02T00:00:00Z.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The conversion fails when the year does not fit into the tm structure; the caller then prints
  // "?" in place of a date.
  if (!::gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Member order matters: services is built from brand and runtime, so both must be initialised
// first, and it is destroyed before them. Commands create a Context only once their arguments are
// accepted, so help and usage errors do without one.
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

// Turns the callback of refresh into a blocking call: get() waits until the callback has filled
// the promise. The callback must therefore run exactly once, since without it the command would
// wait forever and a second set_value would throw. Waiting also keeps the promise alive while the
// callback refers to it.
int configFetch(Context& ctx) {
  std::promise<std::pair<bool, bool>> done;
  ctx.services.fetch->refresh([&done](bool updated, bool notFound) { done.set_value({updated, notFound}); });
  const auto [updated, notFound] = done.get_future().get();
  if (updated) {
    std::cout << "updated\n";
    return kUpdated;
  }
  // Here nothing was stored; the server lacking a configuration gets its own text and status,
  // apart from other outcomes without an update.
  std::cout << (notFound ? "not found\n" : "not updated\n");
  return notFound ? kNotFound : kNotUpdated;
}

int configShow(Context& ctx) {
  const auto store = ctx.brand->defaults();
  if (!store) {
    std::cerr << "sarnvpn-ctl: the shared settings store is unavailable\n";
    return kNotUpdated;
  }
  // The raw text is read here but printed last, after the values the app derives, because it can
  // be long.
  const auto config = store->stringForKey("config");
  std::cout << "configVersion: " << store->stringForKey("configVersion").value_or("(none)") << "\n";
  // The lookup as an object tells a missing date from a stored 0, which doubleForKey alone returns
  // as a plain number.
  if (const auto published = store->objectForKey("configPublishedAt"))
    std::cout << "configPublishedAt: " << fmt::format("{}", store->doubleForKey("configPublishedAt")) << " ("
              << isoTime(store->doubleForKey("configPublishedAt")) << ")\n";
  else
    std::cout << "configPublishedAt: (none)\n";

  // The policy gives a snapshot even when no configuration is stored, so these lines are printed
  // either way and only the exit status tells the cases apart.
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
  // An id of 8 bytes or fewer would be given away whole by its first and last four, so it prints
  // as "…" alone. With 9, "abcdefghi" becomes "abcd…fghi" and one character stays hidden.
  std::cout << (id.size() > 8 ? id.substr(0, 4) + "…" + id.substr(id.size() - 4) : std::string("…")) << "\n";
  return 0;
}

int wgtcpProfile(Context& ctx, std::uint16_t socksPort) {
  // Port 0 means that none was given, and the second argument passes that on. The profile is
  // requested before the store is read, so the two lines below show what the store holds after
  // this call.
  auto profile = ctx.services.provisioning->currentProfileJSON(socksPort, socksPort == 0);
  if (const auto store = ctx.brand->defaults()) {
    // A value of 0 or less counts as no fetch and reads "(never)", not as a date in 1970.
    const double fetched = store->doubleForKey(app::WgtcpProvisioning::kFetchedAtKey);
    std::cout << "fetched at: " << (fetched > 0 ? isoTime(fetched) : std::string("(never)")) << "\n";
    std::cout << "issued for key: "
              << store->stringForKey(app::WgtcpProvisioning::kForPubkeyKey).value_or("(none)") << "\n";
  }
  if (!profile) {
    std::cout << "profile: (none)\n";
    return 1;
  }
  // The profile contains the private key, so it must pass through the redaction before it is
  // printed.
  std::cout << "profile: " << kit::redactPrivateKeys(profile->view()) << "\n";
  return 0;
}

}  // namespace

// Returns the status so that callers can report and leave in one statement. It stands outside the
// unnamed namespace because it is a member of sarn::app::ctl and needs external linkage.
int sarn::app::ctl::usageError(std::string_view problem) {
  std::cerr << "sarnvpn-ctl: " << problem << "\n" << kUsage;
  return kUsageStatus;
}

// Well-formed commands are matched first and return; what is left at the end is malformed, and the
// checks there only choose the fitting message.
int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  using app::ctl::usageError;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recognised only as the first argument: "cid -v" ends in "cid: takes no arguments".
  const bool verbose = !args.empty() && args.front() == "-v";
  if (verbose) args.erase(args.begin());
  // The sink and level are set before any command runs, so that the first log lines already go to
  // the right place.
  log::set_sink(verbose ? log::stderr_sink() : journalSink());
  log::set_max_level(verbose ? log::Level::debug : log::Level::info);

  if (args.empty()) return usageError("missing command");
  if (args.front() == "-h" || args.front() == "--help" || args.front() == "help") {
    std::cout << kHelp;
    return 0;
  }
  if (app::ctl::isTunnelCommand(args)) return app::ctl::runTunnelCommand(args);
  // The whole argument list is compared, so "config fetch now" does not match and falls through to
  // the messages at the end.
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
    if (args.size() >= 3 && args[2] == "--socks-port") {
      if (args.size() == 3) return usageError("--socks-port: missing port");
      const auto n = kit::conversions::parseInteger(args[3]);
      // The range is checked before the narrowing cast, where 65536 would wrap to 0. Refusing 0
      // also keeps that value free to mean "no port given".
      if (!n || *n < 1 || *n > 65535) return usageError("--socks-port: wants 1 to 65535, not " + args[3]);
      if (args.size() > 4) return usageError("wgtcp profile: unexpected \"" + args[4] + "\"");
      port = static_cast<std::uint16_t>(*n);
    } else if (args.size() != 2) {
      return usageError("wgtcp profile: unknown option \"" + args[2] + "\"");
    }
    // All arguments have been checked by now, so a mistyped port never sets up the services.
    Context ctx;
    return wgtcpProfile(ctx, port);
  }
  // The argument list cannot be empty here, but a second argument may be missing, so the size is
  // tested before args[1] is read.
  if (args[0] == "config") {
    if (args.size() == 1) return usageError("config: missing fetch or show");
    if (args[1] == "fetch" || args[1] == "show") return usageError("config " + args[1] + ": takes no arguments");
    return usageError("config: unknown \"" + args[1] + "\"");
  }
  if (args[0] == "wgtcp")
    return usageError(args.size() == 1 ? "wgtcp: missing profile" : "wgtcp: unknown \"" + args[1] + "\"");
  // A bare "cid" has already returned above, so reaching this line means that it had extra
  // arguments.
  if (args[0] == "cid") return usageError("cid: takes no arguments");
  return usageError("unknown command \"" + args[0] + "\"");
}
