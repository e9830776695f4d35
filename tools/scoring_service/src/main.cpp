// sarn-scoring-service: runs the local scoring service until interrupted.
//   sarn-scoring-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]
//                        [--verdict HOST=VERDICT]... [--verdicts FILE] [--ttl SECONDS] [--feed-date TEXT]
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), then one line per request: method, path and body size. --https makes a
// throw-away authority and a certificate for the names in DIR. --verdicts reads a JSON object from
// host to reply item members ({"bad.example": {"verdict": "blocked", "label": "Malware"}}).
#include "scoring_service/program.hpp"

#include <runtime/process_signals.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-scoring-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                            [--verdict HOST=VERDICT]... [--verdicts FILE] [--ttl SECONDS]\n"
               "                            [--feed-date TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  sarn::scoring::Options o;
  sarn::scoring::HostArguments host;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (const auto taken = host.take(a, next, o); taken != sarn::scoring::HostArguments::Taken::no) {
        if (taken == sarn::scoring::HostArguments::Taken::bad) return usage();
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
        for (const auto& [name, item] : table.items()) o.verdicts[name] = item;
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
  if (!host.complete()) return usage();

  const sigset_t stop = sarn::scoring::blockStopSignals();
  try {
    host.makeCertificate(o);
    sarn::scoring::ScoringService service(o);
    service.route("GET", "/", [](const sarn::scoring::RecordedRequest&) {
      return sarn::scoring::Reply{200, "sarn-scoring-service\n", "text/plain"};
    });
    sarn::scoring::serveUntilStopped(service, o, stop, [](const sarn::scoring::RecordedRequest& r) {
      return r.method + " " + r.path + " " + std::to_string(r.body.size());
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-scoring-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
