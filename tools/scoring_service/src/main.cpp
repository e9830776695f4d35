// sarn-scoring-service: runs the local scoring service until interrupted.
//   sarn-scoring-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]
//                        [--verdict HOST=VERDICT]... [--verdicts FILE] [--ttl SECONDS] [--feed-date TEXT]
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), then one line per request: method and path. --https makes a throw-away
// authority and a certificate for the names in DIR. --verdicts reads a JSON object from host to
// reply item members ({"bad.example": {"verdict": "blocked", "label": "Malware"}}).
#include "scoring_service/program.hpp"
#include "scoring_service/scoring_service.hpp"

#include <runtime/process_signals.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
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
  namespace program = sarn::scoring::program;
  sarn::scoring::Options o;
  program::Common common;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (common.take(a, next, o)) continue;
      if (a == "--verdict") {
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
  if (!common.valid()) return usage();

  std::optional<sarn::scoring::ScoringService> service;
  return program::serve("sarn-scoring-service", common, o,
                        [&service](const sarn::scoring::Options& options) -> sarn::scoring::ScoringService& {
                          service.emplace(options);
                          service->route("GET", "/", [](const sarn::scoring::RecordedRequest&) {
                            return sarn::scoring::Reply{200, "sarn-scoring-service\n", "text/plain"};
                          });
                          return *service;
                        });
}
