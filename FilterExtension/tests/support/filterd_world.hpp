// Two network namespaces joined by a veth pair, for runs of `sarn-filterd` as a child: the client
// side A (198.51.100.1, 2001:db8::1) where the daemon and the apps run, and the server side B
// (198.51.100.2 and .3, 2001:db8::2) with an HTTP server on port 8080, a port 8081 that closes what
// it accepts, and dnsmasq (198.51.100.53) answering srv.test (198.51.100.2, 2001:db8::2), blocked.test
// and alias.test (both 198.51.100.3). Apps are copies of curl at paths of their own, run as uid 65534.
// Everything goes with the namespaces when the world is destroyed.
#pragma once

#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/records.hpp>
#include <runtime/unique_fd.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sarn::kit {
class BrandRuntime;
}

namespace sarn::filter::testing {

// Empty when this machine can build the world, else what is missing.
std::string worldUnavailable();

// A child process with its output in a file; killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  std::string output() const;
  void signal(int signal) const;
  // The exit status (128 + the signal when killed); none while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  std::optional<int> status_;
};

struct Run {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};
// Runs a command to its end (killed after `limit`).
Run run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

class FilterWorld {
 public:
  static constexpr const char* kGroup = "group.test.filterd";
  static constexpr const char* kOwnPrefix = "com.sarnvpn.app";
  static constexpr std::uint16_t kHttpPort = 8080;
  // Accepts connections and closes them at once.
  static constexpr std::uint16_t kDiscardPort = 8081;

  FilterWorld();
  ~FilterWorld();
  FilterWorld(const FilterWorld&) = delete;
  FilterWorld& operator=(const FilterWorld&) = delete;

  // Empty when the world stands, else why not.
  const std::string& failure() const { return failure_; }

  const std::string& clientNamespace() const { return nsA_; }
  const std::string& serverNamespace() const { return nsB_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& sharedDirectory() const { return shared_; }
  // A copy of curl at <root>/apps/<name>, which only root may change.
  std::filesystem::path app(const std::string& name);
  // A copy of curl installed as the project's program `name` in <root>/own.
  std::filesystem::path ownProgram(const std::string& name);
  std::filesystem::path ownProgramsDirectory() const { return root_ / "own"; }

  // Runs `argv` in namespace A as uid 65534, with the world's resolver (dnsmasq in B).
  Run runApp(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // curl's exit status for one GET (also its standard output: the HTTP status).
  Run curl(const std::filesystem::path& program, const std::string& url, const std::vector<std::string>& extra = {});
  // Runs `argv` as root in namespace A.
  Run inClient(const std::vector<std::string>& argv);
  std::string savedRules(bool v6);

  // The firewall files as the app reaches them.
  std::shared_ptr<firewall::FirewallStore> store();
  // The app's brand on the world's shared directory: its settings store and Guardian files.
  std::shared_ptr<kit::BrandRuntime> brand();
  void writeRules(const firewall::FWRules& rules);
  // Announces a change of the rules file, as the app does.
  void postRulesChanged();
  std::optional<firewall::FWFlows> flows();
  // Waits until the flow log holds a record for which `match` holds; gives it.
  std::optional<firewall::FWFlow> waitForFlow(const std::function<bool(const firewall::FWFlow&)>& match,
                                              std::chrono::milliseconds limit = std::chrono::seconds(3));

  struct DaemonStart {
    bool asNobody = false;                    // run as uid 65534, without any capability
    std::optional<std::string> infoPlist;     // another bundle property list (a missing one)
    std::vector<std::string> arguments;       // more options of sarn-filterd
    std::string program;                      // another daemon of the project instead (sarn-proxyd)
    bool failingIptables = false;             // every iptables-nft-restore it runs fails
  };
  // Starts sarn-filterd in namespace A and waits for READY=1.
  bool startDaemon(std::string& why, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return startDaemon(why, DaemonStart{}, limit);
  }
  bool startDaemon(std::string& why, const DaemonStart& how, std::chrono::milliseconds limit = std::chrono::seconds(20));
  Child& daemon() { return *daemon_; }
  void dropDaemon() { daemon_.reset(); }

 private:
  void serveHttp();

  std::string failure_;
  std::string nsA_, nsB_;
  bool nsAMade_ = false, nsBMade_ = false;
  std::filesystem::path root_, shared_, resolvConf_, infoPlist_;
  std::optional<Child> dnsmasq_;
  UniqueFd stopHttp_;
  std::thread http_;
  UniqueFd notify_;
  std::filesystem::path notifyPath_;
  std::optional<Child> daemon_;
};

}  // namespace sarn::filter::testing
