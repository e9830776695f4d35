// Activation through systemd, against python3-dbusmock's systemd template on the test's private
// session bus, with the manager's answers scripted per case.
#include <sarnvpn/connection/systemd_activator.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recorded_activation.hpp>

#include <platform/testing/child_process.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::ChildProcess;
using sarn::testing::eventually;
using testing::ManualMainQueue;
using testing::RecordedActivation;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kUnitName = "sarn-tunneld.service";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/sarn_tunneld_service";

#define SARN_NEED_PRIVATE_BUS()                                                             \
  if (!std::getenv("SARN_TEST_PRIVATE_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) \
    GTEST_SKIP() << "needs a private session bus (dbus-run-session)";

// A python3-dbusmock systemd on the session bus, and the test's own connection to script it.
class MockSystemd {
 public:
  MockSystemd() : process_({SARN_SYSTEM_PYTHON, "-m", "dbusmock", "--session", "--template", "systemd"}) {
    if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus");
  }
  ~MockSystemd() { sd_bus_flush_close_unref(bus_); }
  MockSystemd(const MockSystemd&) = delete;
  MockSystemd& operator=(const MockSystemd&) = delete;

  bool ready() {
    return eventually([&] {
      sd_bus_error e = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", &e, &reply, "s", kSystemd);
      int has = 0;
      if (r >= 0) sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&e);
      return has != 0;
    }, 20s);
  }
  std::string errors() { return process_.errorOutput(); }

  void addUnit() { call(kManagerPath, "AddMockUnit", "s", kUnitName); }
  // Replaces a manager method with Python code (`self`, `args`; `ret` is the answer).
  void script(const char* method, const char* in, const char* out, const std::string& code) {
    call(kManagerPath, "AddMethod", "sssss", "org.freedesktop.systemd1.Manager", method, in, out, code.c_str());
  }
  // The unit's state changes as systemd announces it (an administrator's `systemctl start`).
  void setActiveState(const char* state) {
    call(kUnitPath, "UpdateProperties", "sa{sv}", "org.freedesktop.systemd1.Unit", 1, "ActiveState", "s", state);
  }
  int callsOf(const char* method) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int n = -1;
    if (sd_bus_call_method(bus_, kSystemd, kManagerPath, kMock, "GetMethodCalls", &e, &reply, "s", method) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
      n = 0;
      while (sd_bus_message_skip(reply, "(tav)") > 0) ++n;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return n;
  }

 private:
  template <typename... A>
  void call(const char* path, const char* method, const char* types, A... args) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, kSystemd, path, kMock, method, &e, nullptr, types, args...);
    if (r < 0) ADD_FAILURE() << method << " failed: " << (e.message ? e.message : std::strerror(-r));
    sd_bus_error_free(&e);
  }

  ChildProcess process_;
  sd_bus* bus_ = nullptr;
};

class SystemdActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    SARN_NEED_PRIVATE_BUS();
    mock = std::make_unique<MockSystemd>();
    ASSERT_TRUE(mock->ready()) << "dbusmock did not come up: " << mock->errors();
    activator = std::make_unique<SystemdActivator>(
        queue, SystemdActivator::Options{.unit = kUnitName, .busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS")});
  }
  bool answered(std::size_t n) {
    return eventually([&] {
      queue.drain();
      return answers.seen.size() >= n;
    }, 20s);
  }

  ManualMainQueue queue;
  RecordedActivation answers;
  std::unique_ptr<MockSystemd> mock;
  std::unique_ptr<SystemdActivator> activator;
};

TEST_F(SystemdActivation, AnInactiveUnitIsStartedAndAnActiveOneLeftAlone) {
  mock->addUnit();
  activator->submit(1, answers);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.seen[0], "finished 1");
  EXPECT_EQ(mock->callsOf("StartUnit"), 1);

  activator->submit(2, answers);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers.seen[1], "finished 2");
  EXPECT_EQ(mock->callsOf("StartUnit"), 1) << "an active unit is not started again";
}

TEST_F(SystemdActivation, RefusedStartsAskForApprovalAndOtherErrorsFail) {
  const struct {
    const char* error;
    const char* message;
    std::string answer;
  } cases[] = {
      {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required.", "approval 1"},
      {"org.freedesktop.DBus.Error.AccessDenied", "Access denied", "approval 1"},
      {"org.freedesktop.PolicyKit1.Error.NotAuthorized", "Not authorized", "approval 1"},
      {"org.freedesktop.systemd1.UnitMasked", "Unit sarn-tunneld.service is masked.",
       "failed 1: The tunnel service did not start. Start it with \"sudo systemctl start sarn-tunneld.service\"."},
      {"org.freedesktop.systemd1.NoSuchUnit", "Unit sarn-tunneld.service not found.",
       "failed 1: The tunnel service is not installed. Install the SarnVPN package, then connect again."},
  };
  mock->addUnit();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    answers.seen.clear();
    mock->script("StartUnit", "ss", "o",
                 std::string("raise dbus.exceptions.DBusException('") + k.message + "', name='" + k.error + "')");
    SystemdActivator fresh(queue, SystemdActivator::Options{.unit = kUnitName,
                                                            .busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS")});
    fresh.submit(1, answers);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answers.seen[0], k.answer);
  }
}

TEST_F(SystemdActivation, AnApprovalRequestEndsWhenAnAdministratorStartsTheUnit) {
  mock->addUnit();
  mock->script("StartUnit", "ss", "o",
               "raise dbus.exceptions.DBusException('Interactive authentication required.', "
               "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')");
  activator->submit(4, answers);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.seen[0], "approval 4");
  mock->setActiveState("activating");
  mock->setActiveState("active");
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers.seen[1], "finished 4");
  EXPECT_EQ(answers.seen.size(), 2u);
}

TEST_F(SystemdActivation, AFailedStartJobAndAnUnknownUnitFail) {
  mock->addUnit();
  // The job ends after the answer, as systemd's do, and the unit never comes up.
  mock->script("StartUnit", "ss", "o",
               "from gi.repository import GLib\n"
               "GLib.idle_add(lambda s=self, unit=args[0]: s.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', "
               "'uoss', [9, '/org/freedesktop/systemd1/job/9', unit, 'failed']) and False)\n"
               "ret = '/org/freedesktop/systemd1/job/9'");
  activator->submit(1, answers);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.seen[0],
            "failed 1: The tunnel service did not start. Start it with \"sudo systemctl start sarn-tunneld.service\".");

  SystemdActivator other(queue, SystemdActivator::Options{.unit = "other.service",
                                                          .busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS")});
  other.submit(2, answers);
  ASSERT_TRUE(answered(2));
  // The mock answers an unknown unit with a plain error (systemd's own NoSuchUnit is in the table above).
  EXPECT_EQ(answers.seen[1], "failed 2: The tunnel service did not start. Start it with \"sudo systemctl start other.service\".");
}

TEST(SystemdActivationWithoutManager, FailsSayingWhatIsMissing) {
  ManualMainQueue queue;
  RecordedActivation answers;
  SystemdActivator activator(queue, {.unit = kUnitName, .busAddress = "unix:path=/nonexistent/bus"});
  activator.submit(3, answers);
  ASSERT_TRUE(eventually([&] {
    queue.drain();
    return !answers.seen.empty();
  }, 20s));
  // What is missing and what to do, not the system's error number.
  EXPECT_EQ(answers.seen[0], "failed 3: The tunnel service cannot be started: systemd is not running here. Start "
                             "sarn-tunneld as root, then connect.");
}

}  // namespace
}  // namespace sarn::app
