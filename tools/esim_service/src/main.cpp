// sarn-esim-service: runs the local eSIM plan service until interrupted.
//   sarn-esim-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]
//                     [--store-key HEX] [--refuse-rail RAIL]...
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), then one line per request: method and path, never a body (they carry
// access codes and signed transactions). --store-key makes App Store hand-overs need a JWS signed
// by that Ed25519 key; --refuse-rail answers 409 to on-chain requests for that rail.
#include "esim_service/esim_service.hpp"

#include <platform/testing/test_certificates.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-esim-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                         [--store-key HEX] [--refuse-rail RAIL]...\n");
  return 2;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const auto piece = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::esimservice::Options o;
  std::vector<std::string> names;
  std::string certDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (a == "--listen") {
        const std::string v = next();
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) return usage();
        o.server.address = v.substr(0, colon);
        const unsigned long port = std::stoul(v.substr(colon + 1));
        if (port > 65535) return usage();
        o.server.port = static_cast<std::uint16_t>(port);
      } else if (a == "--https") {
        names = splitList(next());
        if (names.empty()) return usage();
      } else if (a == "--cert-dir") {
        certDir = next();
      } else if (a == "--store-key") {
        o.storeKeyHex = next();
      } else if (a == "--refuse-rail") {
        o.refusedRails.insert(next());
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (!names.empty() && certDir.empty()) return usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  try {
    if (!names.empty()) {
      const auto certs = sarn::platform::testing::TestCertificates::make(certDir, names);
      o.server.tls = sarn::scoring::Options::Tls{certs.certFile, certs.keyFile};
      std::printf("ca %s\n", certs.caFile.c_str());
    }
    sarn::esimservice::ESimService service(o);
    std::printf("listening %s:%u\n", o.server.address.c_str(), service.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&service, &done] {
      std::size_t shown = 0;
      while (!done) {
        service.server().waitRequests(shown + 1, std::chrono::hours(1));
        const auto all = service.requests();
        for (; shown < all.size(); ++shown) std::printf("%s %s\n", all[shown].method.c_str(), all[shown].path.c_str());
        std::fflush(stdout);
      }
    });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    service.stop();
    printer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-esim-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
