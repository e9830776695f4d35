// wgtcp-service: runs the WireGuard-over-TCP service from a profile file through its C functions,
// for demonstrations and benchmarks.
//
//   wgtcp-service <profile.json> <socks-port>
//
// Prints the start reply and the status; on "ok" serves until SIGINT or SIGTERM, then stops and
// prints the status again. Exits 1 when the start fails. WGTCP_LOG=1 writes warnings to stderr.
#include "wgtcp.h"

#include <runtime/log.hpp>
#include <runtime/c_string.hpp>
#include <runtime/process_signals.hpp>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string take(char* s) { return sarn::take(s, wgtcp_free_string); }

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  if (argc != 3) {
    std::cerr << "usage: wgtcp-service <profile.json> <socks-port>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "wgtcp-service: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port < 0 || port > 65535) {
    std::cerr << "wgtcp-service: bad port " << argv[2] << "\n";
    return 2;
  }
  if (const char* v = std::getenv("WGTCP_LOG"); v != nullptr && *v == '1') {
    sarn::log::set_sink(sarn::log::stderr_sink());
    sarn::log::set_max_level(sarn::log::Level::warn);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the service's threads inherit the mask

  const std::string reply = take(wgtcp_start(text.str().c_str(), static_cast<uint16_t>(port)));
  std::cout << "start: " << reply << "\nstatus: " << take(wgtcp_status()) << std::endl;
  if (reply != "ok") return 1;
  int sig = 0;
  sigwait(&set, &sig);
  wgtcp_stop();
  std::cout << "status: " << take(wgtcp_status()) << std::endl;
  return 0;
}
