#include "scoring_service/program.hpp"

#include <platform/testing/test_certificates.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

namespace sarn::scoring {

bool parseListen(std::string_view text, Options& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return false;
  }
  options.address = std::string(text.substr(0, colon));
  options.port = static_cast<std::uint16_t>(port);
  return true;
}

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

HostArguments::Taken HostArguments::take(const std::string& arg, const std::function<std::string()>& next,
                                         Options& options) {
  if (arg == "--listen") return parseListen(next(), options) ? Taken::yes : Taken::bad;
  if (arg == "--https") {
    names = splitList(next());
    return names.empty() ? Taken::bad : Taken::yes;
  }
  if (arg == "--cert-dir") {
    certDir = next();
    return Taken::yes;
  }
  return Taken::no;
}

void HostArguments::makeCertificate(Options& options) const {
  if (names.empty()) return;
  const auto certs = platform::testing::TestCertificates::make(certDir, names);
  options.tls = Options::Tls{certs.certFile, certs.keyFile};
  std::printf("ca %s\n", certs.caFile.c_str());
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  return set;
}

void serveUntilStopped(ScoringService& service, const Options& options, const sigset_t& signals,
                       const std::function<std::string(const RecordedRequest&)>& line) {
  std::printf("listening %s:%u\n", options.address.c_str(), service.port());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread printer([&service, &done, &line] {
    std::size_t shown = 0;
    while (!done) {
      service.waitRequests(shown + 1, std::chrono::hours(1));
      const auto all = service.requests();
      for (; shown < all.size(); ++shown) std::printf("%s\n", line(all[shown]).c_str());
      std::fflush(stdout);
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  service.stop();
  printer.join();
}

}  // namespace sarn::scoring
