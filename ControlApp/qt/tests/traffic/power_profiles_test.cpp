// Low-power mode from power-profiles-daemon, against python3-dbusmock's power_profiles_daemon
// template on the test's private session bus: the first read, changes followed through
// PropertiesChanged, and no daemon at all.
#include "traffic/power_profiles.hpp"

#include <platform/testing/child_process.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstdlib>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;

// Runs a mock power_profiles_daemon as a child process on a private session bus and checks how
// PowerProfiles turns the active profile into low power. The fixture waits until the service name
// is registered, then setProfile changes the profile as another client would. Replies and signals
// reach the object through Qt's event loop, so this wait processes events before each look at the
// condition, for up to 20 seconds.
bool eventually(const std::function<bool()>& condition) {
  return sarn::testing::eventually([&] {
    QCoreApplication::processEvents();
    return condition();
  }, 20s);
}

class PowerProfilesOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without both variables the tests are skipped, so the mock does not start on a session bus
    // that is not marked as private.
    if (!std::getenv("SARN_TEST_PRIVATE_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    mock_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        SARN_SYSTEM_PYTHON, "-m", "dbusmock", "--session", "--template", "power_profiles_daemon"});
    ASSERT_TRUE(eventually([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered(PowerProfiles::kService).value();
    })) << mock_->errorOutput();
  }
  void setProfile(const char* profile) {
    QDBusMessage set = QDBusMessage::createMethodCall(PowerProfiles::kService, PowerProfiles::kPath,
                                                      "org.freedesktop.DBus.Properties", "Set");
    // Set takes its value as a D-Bus variant, hence the QDBusVariant; a bare string would give the
    // call another signature.
    set << QStringLiteral("net.hadess.PowerProfiles") << QStringLiteral("ActiveProfile")
        << QVariant::fromValue(QDBusVariant(QString::fromUtf8(profile)));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(set);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

  std::unique_ptr<platform::testing::ChildProcess> mock_;
};

TEST_F(PowerProfilesOnABus, FollowsThePowerSaverProfile) {
  setProfile("power-saver");
  PowerProfiles profiles(QDBusConnection::sessionBus());
  // No events have run since the constructor, so an answer cannot have been handled yet.
  EXPECT_FALSE(profiles.lowPower()) << "nothing is known before the first read answers";
  ASSERT_TRUE(eventually([&] { return profiles.lowPower(); })) << "read at start";
  int changes = 0;
  QObject::connect(&profiles, &PowerProfiles::lowPowerChanged, [&] { ++changes; });
  setProfile("balanced");
  ASSERT_TRUE(eventually([&] { return !profiles.lowPower(); }));
  setProfile("performance");
  setProfile("power-saver");
  ASSERT_TRUE(eventually([&] { return profiles.lowPower(); }));
  // Counted from after the first read: power-saver to balanced is one, balanced to performance
  // none, performance to power-saver the second.
  EXPECT_EQ(changes, 2) << "balanced to performance is no change of mode";
}

TEST(PowerProfiles, WithoutABusItIsNeverLowPower) {
  // No connection of this name was opened, so the object gets a disconnected bus.
  PowerProfiles profiles(QDBusConnection(QStringLiteral("none")));
  QCoreApplication::processEvents();
  EXPECT_FALSE(profiles.lowPower());
}

}  // namespace
}  // namespace sarn::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
