// sarn-exitsim: runs the exit simulator until interrupted.
//   sarn-exitsim [--listen ADDR:PORT] [--key HEX] [--allow HOST:PORT]... [--name HOST=ADDR]... [--silent]
//                [--delay-ms N] [--reply accept|200|close|exact12|split|http10] [--wrong-key] [--garbage]
//                [--mux] [--log-requests] [--workers N] [--echo ADDR:PORT --echo-cert PEM --echo-key PEM]
// Prints "listening <addr>:<port> key <public key hex>" once it serves. --allow lists the destinations
// relayed: streams, and with --mux also the datagrams of UDP associations. --name dials HOST at ADDR.
// --log-requests prints "request <host>:<port>" for each stream request of a multiplexed carrier.
// --workers sets the I/O threads (default: the cores this process may use, at most four), so the
// streams of one carrier relay side by side. --echo serves the exit's address echo (HTTPS, the
// caller's address as text) with that certificate and key, and prints "echo <addr>:<port>" after
// the "listening" line; the relay reaches it only where --allow lists it.
#include "exitsim/echo.hpp"
#include "exitsim/exitsim.hpp"
#include "exitsim/mux_exit.hpp"
#include <runtime/process_signals.hpp>

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-exitsim [--listen ADDR:PORT] [--key HEX] [--allow HOST:PORT]... [--name HOST=ADDR]...\n"
               "                    [--silent] [--delay-ms N] [--reply accept|200|close|exact12|split|http10]\n"
               "                    [--wrong-key] [--garbage] [--mux] [--log-requests] [--workers N]\n"
               "                    [--echo ADDR:PORT --echo-cert PEM --echo-key PEM]\n");
  return 2;
}

bool split_host_port(const std::string& s, std::string& host, std::uint16_t& port) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    const unsigned long p = std::stoul(s.substr(colon + 1));
    if (p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

unsigned default_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cores, 1, 4));
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  sarn::exitsim::Options o;
  o.workers = default_workers();
  bool mux = false;  // serve multiplexed carriers (Yamux, streams with destination headers)
  bool log_requests = false;
  bool serve_echo = false;
  sarn::exitsim::EchoOptions echo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--listen") {
      if (!split_host_port(next(), o.address, o.port)) return usage();
    } else if (a == "--key") {
      ss::noise::Key k;
      if (!ss::noise::key_from_hex(next(), k)) return usage();
      o.key = ss::noise::KeyPair::from_private(k);
    } else if (a == "--allow") {
      sarn::exitsim::Destination d;
      if (!split_host_port(next(), d.host, d.port)) return usage();
      o.relay_allow.push_back(d);
    } else if (a == "--name") {
      const std::string entry = next();
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return usage();
      o.names[entry.substr(0, eq)] = entry.substr(eq + 1);
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--delay-ms") {
      o.delay = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--reply") {
      const std::string r = next();
      if (r == "accept") {
      } else if (r == "200") {
        o.upgrade_reply = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
        o.handshake = false;
      } else if (r == "close") {
        o.upgrade_reply.clear();
      } else if (r == "exact12") {
        o.upgrade_reply = {"HTTP/1.1 101"};
      } else if (r == "split") {
        o.upgrade_reply = {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
      } else if (r == "http10") {
        o.upgrade_reply = {"HTTP/1.0 101 Switching Protocols\r\n\r\n"};
        o.handshake = false;
      } else {
        return usage();
      }
    } else if (a == "--wrong-key") {
      o.wrong_key = true;
    } else if (a == "--garbage") {
      o.garbage_after_hello = true;
    } else if (a == "--mux") {
      mux = true;
    } else if (a == "--log-requests") {
      log_requests = true;
    } else if (a == "--echo") {
      if (!split_host_port(next(), echo.address, echo.port)) return usage();
      serve_echo = true;
    } else if (a == "--echo-cert") {
      echo.certificate = next();
    } else if (a == "--echo-key") {
      echo.key = next();
    } else if (a == "--workers") {
      const long n = std::atol(next().c_str());
      if (n < 1 || n > 64) return usage();
      o.workers = static_cast<unsigned>(n);
    } else {
      return usage();
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the simulator's threads inherit the mask
  // The certificate and key go with the echo, and only with it.
  const bool both_files = !echo.certificate.empty() && !echo.key.empty();
  const bool no_file = echo.certificate.empty() && echo.key.empty();
  if (serve_echo ? !both_files : !no_file) return usage();
  try {
    std::optional<sarn::exitsim::MuxExit> mux_exit;
    if (mux) {
      sarn::exitsim::MuxExitOptions mo;
      mo.relay_allow = o.relay_allow;
      mo.names = o.names;
      if (log_requests) {
        mo.on_request = [](const sarn::exitsim::StreamRequest& r) {
          // One call per line: stdio's lock keeps lines of concurrent carriers whole.
          std::printf("request %s:%u\n", r.destination.host.c_str(), static_cast<unsigned>(r.destination.port));
          std::fflush(stdout);
        };
      }
      mux_exit.emplace(mo);
      o.handler = mux_exit->handler();
    }
    sarn::exitsim::ExitSim sim(o);
    std::optional<sarn::exitsim::EchoServer> echo_server;
    if (serve_echo) echo_server.emplace(echo);
    std::printf("listening %s:%u key %s\n", sim.address().c_str(), sim.port(), ss::noise::to_hex(sim.public_key()).c_str());
    if (echo_server) std::printf("echo %s:%u\n", echo_server->address().c_str(), echo_server->port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    if (echo_server) echo_server->stop();
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-exitsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
