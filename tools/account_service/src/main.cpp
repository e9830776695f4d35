// sarn-account-service: runs the local account service until interrupted.
//   sarn-account-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR] [--app-key KEY]
//                        [--code DIGITS] [--site-host HOST]
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), "code <email> <digits>" for each code it would mail, and one line per
// request: method and path (bodies hold codes and are not printed).
#include "account_service/account_service.hpp"

#include <scoring_service/program.hpp>

#include <runtime/process_signals.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-account-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                            [--app-key KEY] [--code DIGITS] [--site-host HOST]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  namespace program = sarn::scoring::program;
  sarn::account_service::Options o;
  program::Common common;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (common.take(a, next, o.http)) continue;
      if (a == "--app-key") {
        o.appKey = next();
      } else if (a == "--code") {
        o.code = next();
      } else if (a == "--site-host") {
        o.siteHost = next();
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (!common.valid()) return usage();

  std::optional<sarn::account_service::AccountService> service;
  return program::serve("sarn-account-service", common, o.http,
                        [&](const sarn::scoring::Options& http) -> sarn::scoring::ScoringService& {
                          auto options = o;
                          options.http = http;
                          service.emplace(options);
                          service->onCode([](const std::string& email, const std::string& code) {
                            std::printf("code %s %s\n", email.c_str(), code.c_str());
                            std::fflush(stdout);
                          });
                          return service->http();
                        });
}
