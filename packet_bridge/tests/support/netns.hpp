// Network namespaces, veth pairs and TUN devices for the bridge's integration tests.
#pragma once

#include <string>

namespace sarn::bridge::testing {

// Empty when the host can run the tests (root, /dev/net/tun, `ip netns`), else why not.
std::string netns_unavailable();

// Runs a shell command; returns its exit status.
int sh(const std::string& cmd);
// Runs a shell command and returns its standard output.
std::string sh_out(const std::string& cmd);

// A named network namespace, deleted again by the destructor.
class Netns {
 public:
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Moves the calling thread into this namespace; threads it starts afterwards live there too.
  bool enter() const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread back into the namespace it was in when the process started.
bool enter_initial_netns();

// Opens a TUN device (IFF_TUN|IFF_NO_PI, with IFF_VNET_HDR when `offload`) named after `pattern` in
// the calling thread's namespace.
int open_tun(const std::string& pattern, std::string& name, bool offload = false);

}  // namespace sarn::bridge::testing
