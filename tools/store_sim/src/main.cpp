// sarn-store-sim: runs the local purchase store until interrupted.
//   sarn-store-sim [--listen ADDR:PORT] [--product ID=PRICE]...
// Prints "public-key <hex>" (the per-run Ed25519 key the app is to trust, setting
// "SarnAppStorePublicKey"), then "listening <addr>:<port>", then one line per request: method and
// path, never a body (they carry signed transactions). Control: POST /control/outcome/<verified|
// pending|cancelled|unverified>, POST /control/approve, POST /control/fail-finish/<n>.
#include "store_sim/store_sim.hpp"

#include <scoring_service/program.hpp>

#include <runtime/process_signals.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: sarn-store-sim [--listen ADDR:PORT] [--product ID=PRICE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  namespace program = sarn::scoring::program;
  sarn::storesim::Options o;
  program::Common common;
  bool productsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (common.take(a, next, o.server)) continue;
      if (a == "--product") {
        const std::string value = next();
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0) return usage();
        if (!productsGiven) o.products.clear();
        productsGiven = true;
        o.products[value.substr(0, eq)] = value.substr(eq + 1);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (!common.valid()) return usage();
  o.key = sarn::scoring::SigningKey::generate();
  std::printf("public-key %s\n", o.key->publicKeyHex().c_str());
  std::fflush(stdout);

  std::optional<sarn::storesim::StoreSim> store;
  return program::serve("sarn-store-sim", common, o.server,
                        [&](const sarn::scoring::Options& server) -> sarn::scoring::ScoringService& {
                          auto options = o;
                          options.server = server;
                          store.emplace(options);
                          return store->server();
                        });
}
