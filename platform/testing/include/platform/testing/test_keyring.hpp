// A real Secret Service for tests: gnome-keyring-daemon on the private session bus that the test
// runs under (`dbus-run-session`, marked by SARN_TEST_PRIVATE_BUS=1 so a developer's own keyring is
// never touched), with its keyring unlocked by a test password in a temporary home.
#pragma once

#include <platform/testing/temp_dir.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace sarn::platform::testing {

inline constexpr const char* kPrivateBusEnv = "SARN_TEST_PRIVATE_BUS";

class TestKeyring {
 public:
  // Why no keyring can run here (not under the private bus, no gnome-keyring-daemon); none when one can.
  static std::optional<std::string> unavailableReason();
  // CI=true: a keyring must run there, so its absence fails a test instead of skipping it.
  static bool required();
  // Starts the daemon and waits until it owns org.freedesktop.secrets; throws on failure.
  TestKeyring();
  ~TestKeyring();
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  static constexpr const char* kPassword = "sarn-test-password";

  // Locks the default collection; unlocks it again with the test password. Throw on failure.
  void lockDefaultCollection();
  void unlockDefaultCollection();

 private:
  TempDir home_{"sarn-keyring"};
  pid_t pid_ = -1;
};

}  // namespace sarn::platform::testing
