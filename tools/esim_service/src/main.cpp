// sarn-esim-service: runs the local eSIM plan service until interrupted.
//   sarn-esim-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]
//                     [--store-key HEX] [--refuse-rail RAIL]...
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), then one line per request: method and path, never a body (they carry
// access codes and signed transactions). --store-key makes App Store hand-overs need a JWS signed
// by that Ed25519 key; --refuse-rail answers 409 to on-chain requests for that rail.
#include "esim_service/esim_service.hpp"

#include <scoring_service/program.hpp>

#include <runtime/process_signals.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-esim-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                         [--store-key HEX] [--refuse-rail RAIL]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  namespace program = sarn::scoring::program;
  sarn::esimservice::Options o;
  program::Common common;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (common.take(a, next, o.server)) continue;
      if (a == "--store-key") o.storeKeyHex = next();
      else if (a == "--refuse-rail") o.refusedRails.insert(next());
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (!common.valid()) return usage();

  std::optional<sarn::esimservice::ESimService> service;
  return program::serve(
      "sarn-esim-service", common, o.server,
      [&](const sarn::scoring::Options& server) -> sarn::scoring::ScoringService& {
        auto options = o;
        options.server = server;
        service.emplace(options);
        return service->server();
      });
}
