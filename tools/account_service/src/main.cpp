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
  sarn::account_service::Options o;
  sarn::scoring::HostArguments host;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    try {
      if (const auto taken = host.take(a, next, o.http); taken != sarn::scoring::HostArguments::Taken::no) {
        if (taken == sarn::scoring::HostArguments::Taken::bad) return usage();
      } else if (a == "--app-key") {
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
  if (!host.complete()) return usage();

  const sigset_t stop = sarn::scoring::blockStopSignals();
  try {
    host.makeCertificate(o.http);
    sarn::account_service::AccountService service(o);
    service.onCode([](const std::string& email, const std::string& code) {
      std::printf("code %s %s\n", email.c_str(), code.c_str());
      std::fflush(stdout);
    });
    // Bodies hold codes: only the method and path are printed.
    sarn::scoring::serveUntilStopped(service.http(), o.http, stop,
                                     [](const sarn::account_service::RecordedRequest& r) { return r.method + " " + r.path; });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-account-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
