/*
 * Supplies the scoring service's URLs and tells whether a host belongs to that service. The URLs
 * are worked out once, on first use, from a test base if one was set and otherwise from the bundle
 * or the build setting. After that they stay fixed, so setBaseForTesting has to run before any
 * getter.
 */
#include <SarnVPNKit/guardian/endpoints.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include "guardian/host_text.hpp"

#include <mutex>

#ifndef SARN_SCORING_HOST
#define SARN_SCORING_HOST ""
#endif

namespace sarn::kit {
namespace {

struct Endpoints {
  std::string score, scan, catalogue, ownHost;
};

struct TestBase {
  std::string scheme, host;
  std::uint16_t port = 0;
};

// Guards testBase and built.
std::mutex baseLock;
std::optional<TestBase> testBase;
bool built = false;

Endpoints make(const std::string& base) {
  Endpoints e;
  if (base.empty()) return e;
  e.score = base + std::string(GuardianEndpoints::scorePath);
  e.scan = base + std::string(GuardianEndpoints::scanPath);
  e.catalogue = base + std::string(GuardianEndpoints::cataloguePath);
  if (const auto host = hosttext::extractHost(e.score)) e.ownHost = std::string(*host);
  return e;
}

const Endpoints& endpoints() {
  static const Endpoints value = [] {
    // The lock is held through the bundle lookup below, so nothing called there may call
    // setBaseForTesting, which takes the same non-recursive mutex.
    std::lock_guard guard(baseLock);
    built = true;
    if (testBase) {
      // A colon in the host means IPv6, which needs brackets before a port: "::1" with 8080
      // becomes "[::1]:8080".
      const bool v6 = testBase->host.find(':') != std::string::npos;
      return make(testBase->scheme + "://" + (v6 ? "[" + testBase->host + "]" : testBase->host) + ":" +
                  std::to_string(testBase->port));
    }
    const std::string host = GuardianEndpoints::hostSetting(BrandRuntime::shared()->bundle());
    return make(host.empty() ? std::string() : "https://" + host);
  }();
  return value;
}

}  // namespace

const std::string& GuardianEndpoints::score() { return endpoints().score; }
const std::string& GuardianEndpoints::scan() { return endpoints().scan; }
const std::string& GuardianEndpoints::catalogue() { return endpoints().catalogue; }
const std::string& GuardianEndpoints::ownHost() { return endpoints().ownHost; }

bool GuardianEndpoints::isOwn(std::string_view host) { return isOwn(host, ownHost()); }

// Matches the host itself or a subdomain, comparing case exactly. With own "api.example",
// "eu.api.example" matches but "myapi.example" does not, as no dot precedes the suffix.
bool GuardianEndpoints::isOwn(std::string_view host, std::string_view own) {
  if (own.empty()) return false;
  if (host == own) return true;
  return host.size() > own.size() && host.ends_with(own) && host[host.size() - own.size() - 1] == '.';
}

std::string GuardianEndpoints::hostSetting(const platform::BundleInfo& bundle) {
  if (auto value = bundle.text(hostKey); value && !value->empty() && value->find("$(") == std::string::npos)
    return *value;
  return SARN_SCORING_HOST;
}

bool GuardianEndpoints::setBaseForTesting(std::string scheme, std::string host, std::uint16_t port) {
  std::lock_guard guard(baseLock);
  if (built) return false;
  testBase = TestBase{std::move(scheme), std::move(host), port};
  return true;
}

}  // namespace sarn::kit
