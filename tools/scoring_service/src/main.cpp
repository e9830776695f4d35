// sarn-scoring-service: runs the local scoring service until interrupted.
//   sarn-scoring-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]
//                        [--verdict HOST=VERDICT]... [--verdicts FILE] [--ttl SECONDS] [--feed-date TEXT]
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), then one line per request: method, path and body size. --https makes a
// throw-away authority and a certificate for the names in DIR. --verdicts reads a JSON object from
// host to reply item members ({"bad.example": {"verdict": "blocked", "label": "Malware"}}).
#include "scoring_service/scoring_service.hpp"

#include <platform/testing/test_certificates.hpp>
#include <runtime/process_signals.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-scoring-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                            [--verdict HOST=VERDICT]... [--verdicts FILE] [--ttl SECONDS]\n"
               "                            [--feed-date TEXT]\n");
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
  sarn::ignoreBrokenPipes();
  sarn::scoring::Options o;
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
        o.address = v.substr(0, colon);
        const unsigned long port = std::stoul(v.substr(colon + 1));
        if (port > 65535) return usage();
        o.port = static_cast<std::uint16_t>(port);
      } else if (a == "--https") {
        names = splitList(next());
        if (names.empty()) return usage();
      } else if (a == "--cert-dir") {
        certDir = next();
      } else if (a == "--verdict") {
        const std::string v = next();
        const auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0) return usage();
        o.verdicts[v.substr(0, eq)] = {{"verdict", v.substr(eq + 1)}, {"score", 0}};
      } else if (a == "--verdicts") {
        std::ifstream in(next());
        const auto table = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
        if (!table.is_object()) {
          std::fprintf(stderr, "sarn-scoring-service: --verdicts needs a JSON object\n");
          return 2;
        }
        for (const auto& [host, item] : table.items()) o.verdicts[host] = item;
      } else if (a == "--ttl") {
        o.ttlSecs = std::stoll(next());
      } else if (a == "--feed-date") {
        o.feedDate = next();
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
      o.tls = sarn::scoring::Options::Tls{certs.certFile, certs.keyFile};
      std::printf("ca %s\n", certs.caFile.c_str());
    }
    sarn::scoring::ScoringService service(o);
    service.route("GET", "/", [](const sarn::scoring::RecordedRequest&) {
      return sarn::scoring::Reply{200, "sarn-scoring-service\n", "text/plain"};
    });
    std::printf("listening %s:%u\n", o.address.c_str(), service.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&service, &done] {
      std::size_t shown = 0;
      while (!done) {
        service.waitRequests(shown + 1, std::chrono::hours(1));
        const auto all = service.requests();
        for (; shown < all.size(); ++shown)
          std::printf("%s %s %zu\n", all[shown].method.c_str(), all[shown].path.c_str(), all[shown].body.size());
        std::fflush(stdout);
      }
    });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    service.stop();
    printer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-scoring-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
