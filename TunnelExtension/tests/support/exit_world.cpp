/*
 * Builds a two-namespace network for a tunnel test and takes it down again. start() lays a veth
 * link between client and exit, writes name files for them, runs a web server and the exit
 * simulator on the exit's side, and reads the simulator's port and key from its output.
 * serveWireGuard() and transportConfig() use what start() left behind, so they come after it has
 * succeeded. Failures come back as text, and the destructor clears whatever had been built by
 * then.
 */
#include "support/exit_world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace sarn::tunnel::testing {

using bridge::testing::Netns;
using bridge::testing::sh;

std::string ExitWorld::exitAddress() const { return "10.200." + std::to_string(options_.subnet) + ".2"; }
std::string ExitWorld::clientAddress() const { return "10.200." + std::to_string(options_.subnet) + ".1"; }

std::string ExitWorld::start(Options options) {
  options_ = std::move(options);
  const std::string id = std::to_string(::getpid());
  client_ = std::make_unique<Netns>(options_.tag + "c" + id);
  exit_ = std::make_unique<Netns>(options_.tag + "x" + id);
  if (!client_->ok() || !exit_->ok()) return "cannot create the network namespaces";
  const std::string c = "ip -n " + client_->name() + " ", x = "ip -n " + exit_->name() + " ";
  const std::string veth = options_.tag + "v" + id, net = "10.200." + std::to_string(options_.subnet) + ".";
  if (sh("ip link add " + veth + "c netns " + client_->name() + " type veth peer name " + veth + "x netns " +
         exit_->name()) != 0)
    return "cannot create the veth pair";
  if (sh(c + "link set lo up && " + c + "addr add " + net + "1/30 dev " + veth + "c && " + c + "link set " + veth +
         "c up") != 0)
    return "cannot set up the client's link";
  // The web address is a /32 on the exit's loopback, outside the link's /30, so the client's
  // connected route does not cover it.
  if (sh(x + "link set lo up && " + x + "addr add " + net + "2/30 dev " + veth + "x && " + x + "link set " + veth +
         "x up && " + x + "addr add " + options_.webAddress + "/32 dev lo") != 0)
    return "cannot set up the exit's link";

  // The namespaces' own resolv.conf and hosts (`ip netns exec` binds them over /etc).
  clientEtc_ = "/etc/netns/" + client_->name();
  std::filesystem::create_directories(clientEtc_);
  std::ofstream(clientEtc_ / "resolv.conf") << "nameserver " << exitAddress() << "\n";
  std::ofstream(clientEtc_ / "hosts") << "127.0.0.1 localhost\n" << exitAddress() << " exit.test\n";
  // Port 0 lets the kernel pick a free port; the real one is read back from the "listening" line
  // below.
  std::vector<std::string> argv{"ip", "netns", "exec", exit_->name(), options_.exitsim.string(), "--listen",
                                exitAddress() + ":0", "--allow", options_.webAddress + ":80"};
  // This must come before the simulator is launched, because `ip netns exec` binds the files at
  // that moment. Without a name exitEtc_ stays empty and the destructor has nothing to remove for
  // it.
  if (!options_.webName.empty()) {
    exitEtc_ = "/etc/netns/" + exit_->name();
    std::filesystem::create_directories(exitEtc_);
    std::ofstream(exitEtc_ / "hosts") << "127.0.0.1 localhost\n" << options_.webAddress << " " << options_.webName << "\n";
    argv.insert(argv.end(), {"--allow", options_.webName + ":80"});
  }

  // The server's threads start inside the exit namespace and stay there.
  bool entered = false;
  // A network namespace belongs to a thread on Linux, so a short-lived thread enters it and the
  // test's own thread stays where it was. The join makes `entered` and `web_` ready to read.
  std::thread([&] {
    entered = exit_->enter();
    if (entered) web_ = std::make_unique<bridge::testing::HttpTestServer>(options_.webAddress, 80);
  }).join();
  if (!entered || !web_) return "cannot start the web server in the exit namespace";

  exitsim_.emplace(argv, ChildProcess::OutputFile{options_.output});
  if (!exitsim_->waitForOutput("listening", std::chrono::seconds(20))) return "the exit simulator did not start: " + exitsim_->output();
  // "listening <address> key <public key>"
  std::istringstream line(exitsim_->output());
  std::string word, address;
  line >> word >> address >> word >> exitKey_;
  exitPort_ = std::stoi(address.substr(address.rfind(':') + 1));
  return {};
}

std::string ExitWorld::serveWireGuard(const std::filesystem::path& program, const std::filesystem::path& dir,
                                      WireGuardKeys& keys) {
  // Strips the trailing newline of the command's output, which would otherwise break the quoted
  // strings in the configuration below.
  const auto key = [](const std::string& command) {
    auto k = bridge::testing::sh_out(command);
    while (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
  };
  const std::string serverPrivate = key("wg genkey");
  keys.clientPrivate = key("wg genkey");
  keys.serverPublic = key("echo " + serverPrivate + " | wg pubkey");
  keys.clientPublic = key("echo " + keys.clientPrivate + " | wg pubkey");
  if (keys.serverPublic.empty() || keys.clientPublic.empty()) return "wg genkey/pubkey failed";
  // Linux limits interface names to 15 characters, so the process id is cut to at most five
  // digits: 1234567 becomes 34567.
  const std::string tun = options_.tag + "w" + std::to_string(::getpid() % 100000);
  const auto config = dir / "wg.toml";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the server is started on it.
  std::ofstream(config) << "private_key = \"" << serverPrivate << "\"\ntun = \"" << tun << "\"\n"
                        << "[[listen]]\naddr = \"" << exitAddress() << ":7443\"\ntransport = \"tcp\"\n"
                        << "[[peer]]\npublic_key = \"" << keys.clientPublic << "\"\ninner_ip = \"10.66.0.2\"\n";
  ::chmod(config.c_str(), 0600);
  wireGuard_.emplace(std::vector<std::string>{"ip", "netns", "exec", exit_->name(), program.string(), config.string()},
                     ChildProcess::OutputFile{dir / "wg.out"});
  // The TUN device named in the configuration has to exist before the `ip` commands below can
  // address it, hence the wait for "ready".
  if (!wireGuard_->waitForOutput("ready", std::chrono::seconds(20))) return "the WireGuard server: " + wireGuard_->output();
  const std::string x = "ip -n " + exit_->name() + " ";
  if (sh(x + "addr add 10.66.0.1/24 dev " + tun + " && " + x + "link set " + tun + " up") != 0)
    return "cannot set up " + tun;
  return {};
}

// Works after a start() that stopped halfway: unset members are skipped, and the error_code
// overloads keep removal from throwing. What runs in the exit namespace is released before the
// namespace itself.
ExitWorld::~ExitWorld() {
  wireGuard_.reset();
  exitsim_.reset();
  web_.reset();
  std::error_code ec;
  if (!clientEtc_.empty()) std::filesystem::remove_all(clientEtc_, ec);
  if (!exitEtc_.empty()) std::filesystem::remove_all(exitEtc_, ec);
  exit_.reset();
  client_.reset();
}

// Gives "upgrade_hosts" as an array of one string and "entries" as an array of one object; the
// extra braces make the arrays. The client's hosts file resolves exit.test to the exit's address.
nlohmann::json ExitWorld::transportConfig() const {
  return {{"transport",
           {{"sarnsocket",
             {{"pubkey", exitKey_},
              {"mux", false},
              {"upgrade_hosts", {"exit.test"}},
              {"entries", {{{"host", "exit.test"}, {"port", exitPort_}}}}}}}}};
}

}  // namespace sarn::tunnel::testing
