// Activation through systemd, against python3-dbusmock's systemd template on the test's private
// session bus, with the manager's answers scripted per case.
#include <sarnvpn/connection/systemd_activator.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/mock_systemd.hpp>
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
using sarn::testing::eventually;
using testing::ManualMainQueue;
using testing::RecordedActivation;

// Drives SystemdActivator over a real bus connection to a mocked systemd manager and compares the
// recorded answers as text. Each test adds or scripts a unit, submits a numbered request, then
// waits in answered while the manual queue is drained. The number in an answer is the request's,
// so late or repeated answers can be told apart. The last test needs no mock, since it points at a
// bus that does not exist.
constexpr const char* kUnitName = "sarn-tunneld.service";

// A macro rather than a function because GTEST_SKIP returns from the function it stands in. Used
// in SetUp, it leaves before the mock and the activator are made, and the test body is then not
// run.
#define SARN_NEED_PRIVATE_BUS()                                                             \
  if (!std::getenv("SARN_TEST_PRIVATE_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) \
    GTEST_SKIP() << "needs a private session bus (dbus-run-session)";

// The tunnel's unit on the mock, scripted per case.
class MockSystemd {
 public:
  MockSystemd() : mock_(SARN_SYSTEM_PYTHON) {}
  bool ready() { return mock_.ready(); }
  std::string errors() { return mock_.errors(); }
  void addUnit() { path_ = mock_.addUnit(kUnitName); }
  void script(const char* method, const char* in, const char* out, const std::string& code) { mock_.script(method, in, out, code); }
  // The unit's state changes as systemd announces it (an administrator's `systemctl start`).
  void setActiveState(const char* state) { mock_.setUnitProperty(path_, "ActiveState", state); }
  int callsOf(const char* method) { return mock_.callsOf(method); }

 private:
  testing::MockSystemd mock_;
  // Set by addUnit, which must run before setActiveState; until then there is no object path to
  // change a property on.
  std::string path_;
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
  // Drains the queue on each try, since answers are delivered through it, and gives up after 20
  // seconds. It is satisfied by n answers or more, so a test that wants an exact count has to
  // check the size itself.
  bool answered(std::size_t n) {
    return eventually([&] {
      queue.drain();
      return answers.seen.size() >= n;
    }, 20s);
  }

  ManualMainQueue queue;
  RecordedActivation answers;
  std::unique_ptr<MockSystemd> mock;
  // Declared last and so destroyed first, while the queue, the recorded answers and the mock still
  // exist.
  std::unique_ptr<SystemdActivator> activator;
};

TEST_F(SystemdActivation, AnInactiveUnitIsStartedAndAnActiveOneLeftAlone) {
  mock->addUnit();
  activator->submit(1, answers);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.seen[0], "finished 1");
  EXPECT_EQ(mock->callsOf("StartUnit"), 1);

  // Relies on the first start having left the unit active: the request is finished straight away
  // and the StartUnit count stays at 1.
  activator->submit(2, answers);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers.seen[1], "finished 2");
  EXPECT_EQ(mock->callsOf("StartUnit"), 1) << "an active unit is not started again";
}

TEST_F(SystemdActivation, RefusedStartsAskForApprovalAndOtherErrorsFail) {
  // The error's name decides the outcome. Three refusals of permission become a request for
  // approval, while a masked unit and a missing unit both fail, each with its own advice.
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
    // Emptied so that the first answer belongs to this row; the fresh activator below lets each
    // row reuse request number 1.
    answers.seen.clear();
    // The signatures are D-Bus types: two strings in, an object path out. The last argument is
    // Python run by the mock, and the message is pasted between single quotes, so a message in the
    // table must not contain one.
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
  // Approval is not the last word on request 4. The activating state must add no answer, and
  // active then brings the second one, which the size check at the end confirms.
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
  // StartUnit itself succeeds here, so the failure is learned from the JobRemoved signal sent
  // afterwards, whose last field is the result. The trailing "and False" in the script makes GLib
  // run the idle callback just once.
  activator->submit(1, answers);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.seen[0],
            "failed 1: The tunnel service did not start. Start it with \"sudo systemctl start sarn-tunneld.service\".");

  // This unit was never added to the mock. The expected advice names other.service, so the text
  // must be built from the configured unit.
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
  // No socket exists at this path, so connecting to the bus fails. The test therefore needs no
  // private bus and uses none of the fixture.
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
