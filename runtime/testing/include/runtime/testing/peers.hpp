// Tests against independent peers (Go's Noise and Yamux, wireguard-go, a JVM, Python, curl,
// dnsmasq) skip with a message where a peer is missing; with CI=true in the environment (CI sets
// it) a missing peer fails the test instead, so no check is silently lost there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace sarn::testing {

inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace sarn::testing

// Ends the test: skipped, or failed under CI=true, with `message`.
#define SARN_MISSING_PEER(message)                                                                 \
  switch (0)                                                                                       \
  case 0:                                                                                          \
  default:                                                                                         \
    if (::sarn::testing::peers_required())                                                         \
      GTEST_FAIL() << "CI=true and an independent peer is missing: " << message;                   \
    else                                                                                           \
      GTEST_SKIP() << message
