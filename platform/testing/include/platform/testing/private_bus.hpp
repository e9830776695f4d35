// Tests that talk to a session bus run under the tests' private one (dbus-run-session, marked by
// SARN_TEST_PRIVATE_BUS=1), never the developer's. Elsewhere they skip with a message; on CI
// (CI=true), where the private bus is always there, they fail instead.
#pragma once

#include <cstdlib>
#include <string_view>

namespace sarn::platform::testing {

inline bool underPrivateBus() {
  const char* marker = std::getenv("SARN_TEST_PRIVATE_BUS");
  return marker && std::string_view(marker) == "1";
}

inline bool onCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace sarn::platform::testing

#define SARN_NEED_PRIVATE_BUS()                                                                       \
  if (!::sarn::platform::testing::underPrivateBus()) {                                               \
    if (::sarn::platform::testing::onCI()) FAIL() << "CI runs this test under dbus-run-session";     \
    GTEST_SKIP() << "not under the tests' private session bus (dbus-run-session, SARN_TEST_PRIVATE_BUS=1)"; \
  }
