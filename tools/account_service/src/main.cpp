// sarn-account-service: runs the local account service until interrupted.
//   sarn-account-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR] [--app-key KEY]
//                        [--code DIGITS] [--site-host HOST]
// Prints "listening <addr>:<port>" once it serves (and first "ca <file>" with --https: the test
// authority to trust), "code <email> <digits>" for each code it would mail, and one line per
// request: method and path (bodies hold codes and are not printed).
#include "account_service/account_service.hpp"

#include <platform/testing/test_certificates.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-account-service [--listen ADDR:PORT] [--https NAME[,NAME...] --cert-dir DIR]\n"
               "                            [--app-key KEY] [--code DIGITS] [--site-host HOST]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::account_service::Options o;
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
        o.http.address = v.substr(0, colon);
        const unsigned long port = std::stoul(v.substr(colon + 1));
        if (port > 65535) return usage();
        o.http.port = static_cast<std::uint16_t>(port);
      } else if (a == "--https") {
        for (std::string list = next(); !list.empty();) {
          const auto comma = list.find(',');
          if (comma != 0) names.push_back(list.substr(0, comma));
          list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
        }
        if (names.empty()) return usage();
      } else if (a == "--cert-dir") {
        certDir = next();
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
  if (!names.empty() && certDir.empty()) return usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  try {
    if (!names.empty()) {
      const auto certs = sarn::platform::testing::TestCertificates::make(certDir, names);
      o.http.tls = sarn::scoring::Options::Tls{certs.certFile, certs.keyFile};
      std::printf("ca %s\n", certs.caFile.c_str());
    }
    sarn::account_service::AccountService service(o);
    service.onCode([](const std::string& email, const std::string& code) {
      std::printf("code %s %s\n", email.c_str(), code.c_str());
      std::fflush(stdout);
    });
    std::printf("listening %s:%u\n", o.http.address.c_str(), service.port());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&service, &done] {
      std::size_t shown = 0;
      while (!done) {
        service.http().waitRequests(shown + 1, std::chrono::hours(1));
        const auto all = service.http().requests();
        for (; shown < all.size(); ++shown) std::printf("%s %s\n", all[shown].method.c_str(), all[shown].path.c_str());
        std::fflush(stdout);
      }
    });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    service.http().stop();
    printer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sarn-account-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
