/*
 * Reads the command-line options shared by service programs and runs one service until SIGINT or
 * SIGTERM. Common::take() is fed one argument at a time and fills the shared settings; serve()
 * then blocks the two signals, makes certificates if names were given, starts the service through
 * the caller's callback and prints requests from a second thread. The calling thread sleeps in
 * sigwait, and a signal leads to stop(), which also wakes the printing thread so that it can be
 * joined.
 */
#include "scoring_service/program.hpp"

#include <platform/testing/test_certificates.hpp>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace sarn::scoring::program {
namespace {

// "ADDR:PORT" into the options' address and port; false when malformed.
bool parseListen(std::string_view text, Options& options) {
  // The last colon splits, so the address may hold colons itself: "::1:8080" gives "::1" and 8080.
  // An empty address passes, an empty port does not.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long number is refused before it can overflow.
    if (port > 65535) return false;
  }
  options.address = std::string(text.substr(0, colon));
  options.port = static_cast<std::uint16_t>(port);
  return true;
}

// The non-empty pieces of a comma list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// False means the argument is not one of these and is left to the caller; a known one with a bad
// value throws. next() consumes an argument, so it is called only after a match.
bool Common::take(const std::string& arg, const std::function<std::string()>& next, Options& server) {
  if (arg == "--listen") {
    if (!parseListen(next(), server)) throw std::invalid_argument("--listen needs ADDR:PORT");
    return true;
  }
  if (arg == "--https") {
    names = splitList(next());
    if (names.empty()) throw std::invalid_argument("--https needs names");
    return true;
  }
  if (arg == "--cert-dir") {
    certDir = next();
    return true;
  }
  return false;
}

int serve(const char* program, const Common& common, Options server,
          const std::function<ScoringService&(const Options&)>& start) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  try {
    if (!common.names.empty()) {
      const auto certs = platform::testing::TestCertificates::make(common.certDir, common.names);
      server.tls = Options::Tls{certs.certFile, certs.keyFile};
      std::printf("ca %s\n", certs.caFile.c_str());
    }
    ScoringService& service = start(server);
    std::printf("listening %s:%u\n", server.address.c_str(), service.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&service, &done] {
      std::size_t shown = 0;
      while (!done) {
        service.waitRequests(shown + 1, std::chrono::hours(1));
        const auto all = service.requests();
        for (; shown < all.size(); ++shown) std::printf("%s %s\n", all[shown].method.c_str(), all[shown].path.c_str());
        std::fflush(stdout);
      }
    });
    int sig = 0;
    sigwait(&set, &sig);
    // Must precede stop(), which ends the printer's wait: with done still false the loop would
    // spin, since waits return at once after a stop.
    done = true;
    service.stop();
    printer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

}  // namespace sarn::scoring::program
