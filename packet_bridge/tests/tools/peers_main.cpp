// Runs one test peer until stdin closes or a signal arrives: "socks5 [mark] [name=addr...]",
// "http <bind> <port>" or "udpecho <bind> <port>". Prints "ready <port>" once it listens.
#include "support/test_peers.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

using namespace sarn::bridge::testing;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s socks5 [mark] [name=addr...] | http <bind> <port> | udpecho <bind> <port>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask; main waits below
  std::string what = argv[1];
  std::unique_ptr<Socks5TestServer> socks;
  std::unique_ptr<HttpTestServer> http;
  std::unique_ptr<UdpEchoServer> echo;
  uint16_t port = 0;
  if (what == "socks5") {
    Socks5TestServer::Options o;
    if (argc > 2) o.mark = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    for (int i = 3; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      if (eq != std::string::npos) o.hosts[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    socks = std::make_unique<Socks5TestServer>(o);
    port = socks->port();
  } else if (what == "http" && argc == 4) {
    http = std::make_unique<HttpTestServer>(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    port = http->port();
  } else if (what == "udpecho" && argc == 4) {
    echo = std::make_unique<UdpEchoServer>(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    port = echo->port();
  } else {
    std::fprintf(stderr, "unknown peer %s\n", what.c_str());
    return 2;
  }
  std::printf("ready %u\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
