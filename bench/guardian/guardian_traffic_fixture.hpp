// A flow report and a full score cache shaped like a busy computer's, for the Guardian benches:
// subdomains of a few hundred services, country-code second levels and 30 % address literals; a
// third of the named hosts have a score, and the rest of the cache holds hosts the report did not
// reach. Fixed seed: every run measures the same input.
#pragma once

#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace sarn::bench {

struct GuardianTrafficFixture {
  sarn::kit::GuardianFlows report;
  sarn::kit::GuardianScoreCache cache;

  explicit GuardianTrafficFixture(int flows) {
    using sarn::kit::GuardianFlow;
    using sarn::kit::GuardianScore;
    using sarn::kit::GuardianScoreCache;
    std::mt19937_64 rng(66);
    const char* verdicts[] = {"clear", "clear", "known", "known", "suspicious", "blocked"};
    const char* countries[] = {"US", "DE", "NL", "GB", "FR", "JP", "de"};
    const char* classes[] = {"cloud", "cdn", "hosting", "isp"};
    const std::int64_t ports[] = {443, 443, 443, 80, 53, 993, 5223, 8080, 22};
    report.sinceSecs = 3600;
    for (int i = 0; i < flows; ++i) {
      GuardianFlow f;
      if (rng() % 10 < 3) {
        f.host = rng() % 4 == 0 ? "2001:db8::" + std::to_string(i)
                                : "198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      } else if (rng() % 5 == 0) {
        f.host = "www" + std::to_string(i) + ".shop" + std::to_string(rng() % 50) + ".co.uk";
      } else {
        f.host = "edge" + std::to_string(i) + ".svc" + std::to_string(rng() % 300) + ".example.com";
      }
      const std::int64_t port = ports[rng() % std::size(ports)];
      f.ports = {port};
      f.connections = static_cast<std::int64_t>(rng() % 20);
      f.bytesUp = static_cast<std::int64_t>(rng() % 100000);
      f.bytesDown = static_cast<std::int64_t>(rng() % 10000000);
      f.portBytes = {{port, f.bytesUp + f.bytesDown}};
      if (rng() % 4 == 0) {
        f.udpConnections = 1;
        f.udpBytes = static_cast<std::int64_t>(rng() % 50000);
        f.udpPortBytes = {{443, f.udpBytes}};
      }
      f.blocked = rng() % 50 == 0 ? 1 : 0;
      f.unusual = rng() % 40 == 0;
      f.lastSecsAgo = static_cast<std::int64_t>(rng() % 3600);
      f.cc = countries[rng() % std::size(countries)];
      if (!f.isAddress() && cache.entries.size() < GuardianScoreCache::capacity && rng() % 3 == 0) {
        GuardianScore s;
        s.host = f.host;
        s.verdict = verdicts[rng() % std::size(verdicts)];
        if (rng() % 2) s.service = "Service " + std::to_string(rng() % 120);
        s.org = "Org " + std::to_string(rng() % 80);
        s.cc = countries[rng() % std::size(countries)];
        s.cls = classes[rng() % std::size(classes)];
        if (rng() % 30 == 0) s.seenBy = "rare";
        cache.entries.emplace(s.host, std::move(s));
      }
      report.flows.push_back(std::move(f));
    }
    // The rest of the cache: hosts this report did not reach.
    for (int i = 0; cache.entries.size() < GuardianScoreCache::capacity; ++i) {
      GuardianScore s;
      s.host = "old" + std::to_string(i) + ".elsewhere.example";
      s.verdict = "clear";
      cache.entries.emplace(s.host, std::move(s));
    }
  }
};

}  // namespace sarn::bench
