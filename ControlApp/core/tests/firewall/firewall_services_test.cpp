// The firewall services turned on through systemd (python3-dbusmock's systemd template on the
// test's private session bus) and as child processes, driven by the live controller.
#include <sarnvpn/firewall/firewall_services.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/mock_systemd.hpp>

#include <FirewallModel/names.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using sarn::testing::eventually;
using testing::ManualMainQueue;
using Service = MacFirewall::Service;
using Kind = MacFirewall::Status::Kind;

// Checks how the controller's activate, askForApproval and checkAgain calls turn into service
// states, with systemd played by a mock and with a real child process. Each activator does its
// work outside the test's control and reports through the manual main queue, so a test must keep
// draining that queue while it waits. In the systemd tests the mock's unit and its scripted
// replies are set up first and the controller is made afterwards, because it loads the service
// states as soon as it exists. The unit is started before its file is enabled, which is why a
// refused start leaves the file alone.
constexpr const char* kUnitName = "sarn-filterd.service";

// The filter's unit on the mock.
class MockSystemd {
 public:
  MockSystemd() : mock_(SARN_SYSTEM_PYTHON) {}
  bool ready() { return mock_.ready(); }
  // A unit whose file is disabled (or masked) and that does not run.
  void addUnit(const char* fileState = "disabled", const char* loadState = "loaded") {
    // The path is kept for the later property changes and scripts, so addUnit() has to come before
    // them.
    path_ = mock_.addUnit(kUnitName);
    mock_.addUnitProperty(path_, "UnitFileState", fileState);
    mock_.setUnitProperty(path_, "LoadState", loadState);
  }
  // EnableUnitFiles that enables the unit's file, as systemd does.
  void enablingUnitFiles() {
    // The method takes a list of unit files and two booleans and returns a boolean with a list of
    // changes. The scripted code also sets UnitFileState, since a bare reply would leave the unit
    // disabled at the next load. The unit's path is pasted into the code here, so it must already
    // be known.
    mock_.script("EnableUnitFiles", "asbb", "ba(sss)",
                 "objects['" + path_ + "'].UpdateProperties('org.freedesktop.systemd1.Unit', {'UnitFileState': 'enabled'})\n"
                 "ret = (False, [])");
  }
  void script(const char* method, const char* in, const char* out, const std::string& code) { mock_.script(method, in, out, code); }
  void refuse(const char* method, const char* in, const char* out, const char* name, const char* message) {
    mock_.refuse(method, in, out, name, message);
  }
  void setActiveState(const char* state) { mock_.setUnitProperty(path_, "ActiveState", state); }
  int callsOf(const char* method) { return mock_.callsOf(method); }

 private:
  testing::MockSystemd mock_;
  std::string path_;
};

std::shared_ptr<kit::BrandRuntime> brandWith(const std::filesystem::path& shared, std::map<std::string, std::string, std::less<>> extra) {
  std::map<std::string, std::string, std::less<>> keys{{"BrandID", "sarnvpn"}, {"BrandDisplayName", "SarnVPN"},
                                                       {"BrandAppGroup", "group.test.fwservices"}, {"BrandTunnelBundleID", "t"},
                                                       {"BrandKeychainGroup", "k"}};
  // merge() keeps keys that are already present, so extra can add a key but cannot replace one: a
  // BrandID in extra would be ignored.
  keys.merge(extra);
  return std::make_shared<kit::BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(keys),
                                             std::make_shared<platform::testing::FixedSharedDirectory>(shared));
}

// Members are destroyed in reverse order: the controller goes first, then the activators, the
// mock, and after them the queue that the activators were given.
struct SystemdWorld {
  platform::testing::TempDir dir{"sarn-fwservices"};
  ManualMainQueue queue;
  std::unique_ptr<MockSystemd> mock = std::make_unique<MockSystemd>();
  std::shared_ptr<SystemdActivator> filterUnit, proxyUnit;
  std::unique_ptr<LiveMacFirewall> fw;

  // Kept apart from construction so that a test can prepare the mock before the first load. The
  // bus address must be set in the environment, which SARN_NEED_PRIVATE_BUS checks beforehand.
  void make() {
    const auto bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    filterUnit = std::make_shared<SystemdActivator>(queue, SystemdActivator::Options{.unit = kUnitName, .busAddress = bus});
    // No test adds this unit to the mock, so loading the proxy exercises a unit that systemd does
    // not know.
    proxyUnit = std::make_shared<SystemdActivator>(queue, SystemdActivator::Options{.unit = "sarn-proxyd.service", .busAddress = bus});
    const auto brand = brandWith(dir.path(), {});
    // The same two activators serve the configurations and the controller, so loading, saving and
    // starting concern the same units.
    fw = std::make_unique<LiveMacFirewall>(LiveMacFirewall::Services{
        .queue = &queue,
        .store = std::make_shared<firewall::FirewallStore>(brand),
        .group = brand->appGroup(),
        .extensions = std::make_shared<FirewallServices>(std::make_shared<SystemdServiceConfiguration>(filterUnit),
                                                         std::make_shared<SystemdServiceConfiguration>(proxyUnit)),
        .filterActivator = filterUnit,
        .proxyActivator = proxyUnit,
        .displayName = "SarnVPN"});
  }
  // Replies take effect when the queue is drained, so it is drained before each look at the
  // condition. Gives false if the condition does not hold within 20 s.
  bool until(const std::function<bool()>& condition) {
    return eventually([&] {
      queue.drain();
      return condition();
    }, 20s);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in. In a helper function it would
// leave the helper and the test would carry on.
#define SARN_NEED_PRIVATE_BUS()                                                             \
  if (!std::getenv("SARN_TEST_PRIVATE_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) \
    GTEST_SKIP() << "needs a private session bus (dbus-run-session)";

TEST(FirewallServicesSystemd, TurnOnEnablesAndStartsTheUnit) {
  SARN_NEED_PRIVATE_BUS();
  SystemdWorld w;
  ASSERT_TRUE(w.mock->ready());
  w.mock->addUnit();
  w.mock->enablingUnitFiles();
  w.make();
  // Start-up: a disabled unit is off; the proxy's unit is unknown to systemd, which is no error.
  ASSERT_TRUE(w.until([&] { return w.fw->status().kind != Kind::unknown && w.fw->proxyStatus().kind != Kind::unknown; }));
  EXPECT_EQ(w.fw->status().kind, Kind::off);
  w.fw->activate(Service::filter);
  ASSERT_TRUE(w.until([&] { return w.fw->status().kind == Kind::active; })) << w.fw->status().text;
  EXPECT_EQ(w.mock->callsOf("EnableUnitFiles"), 1);
  // A lower bound, because starting a unit may be requested more than once, while the file must be
  // enabled exactly once.
  EXPECT_GE(w.mock->callsOf("StartUnit"), 1);
  // The status is active before the recheck as well, so the change count is what shows that the
  // recheck has finished.
  int changes = 0;
  auto sub = w.fw->changed().connect([&] { ++changes; });
  w.fw->checkAgain(Service::filter);
  ASSERT_TRUE(w.until([&] { return changes > 0; }));
  EXPECT_EQ(w.fw->status().kind, Kind::active);  // the file is enabled now
}

TEST(FirewallServicesSystemd, AnApprovalIsAwaitedUntilTheUnitRuns) {
  SARN_NEED_PRIVATE_BUS();
  SystemdWorld w;
  ASSERT_TRUE(w.mock->ready());
  w.mock->addUnit();
  w.mock->enablingUnitFiles();
  // systemd gives this error when a caller needs an administrator's consent that cannot be asked
  // for within the call.
  w.mock->refuse("StartUnit", "ss", "o", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                 "Interactive authentication required.");
  w.make();
  w.fw->activate(Service::filter);
  // Connected after activate(), so a change made within that call is not mistaken for the arrival
  // of the refusal.
  int changes = 0;
  auto sub = w.fw->changed().connect([&] { ++changes; });
  // The refusal comes back as the approval request: the state is set again.
  ASSERT_TRUE(w.until([&] { return changes > 0; }));
  EXPECT_EQ(w.fw->status().kind, Kind::awaitingApproval);
  // The refused start ends the sequence before the file is enabled.
  EXPECT_EQ(w.mock->callsOf("EnableUnitFiles"), 0);
  // An administrator starts it; the save then goes through.
  w.mock->script("StartUnit", "ss", "o", "ret = '/org/freedesktop/systemd1/job/1'");
  // The test makes no further call to the controller: it has to notice the running unit by itself
  // and then finish the save.
  w.mock->setActiveState("active");
  ASSERT_TRUE(w.until([&] { return w.fw->status().kind == Kind::active; })) << w.fw->status().text;
}

TEST(FirewallServicesSystemd, AMaskedUnitGivesItsErrorAndAskForApprovalRepeatsTheCalls) {
  SARN_NEED_PRIVATE_BUS();
  SystemdWorld w;
  ASSERT_TRUE(w.mock->ready());
  // Both the file state and the load state are masked.
  w.mock->addUnit("masked", "masked");
  w.mock->refuse("EnableUnitFiles", "asbb", "ba(sss)", "org.freedesktop.systemd1.UnitMasked", "Unit sarn-filterd.service is masked.");
  w.make();
  w.fw->askForApproval(Service::filter);
  ASSERT_TRUE(w.until([&] { return w.fw->status().kind == Kind::error; }))
      << int(w.fw->status().kind) << " " << w.fw->status().text << " enable calls " << w.mock->callsOf("EnableUnitFiles")
      << " start calls " << w.mock->callsOf("StartUnit");
  // The text joins the unit's name and the message of the D-Bus error, which is the one scripted
  // for EnableUnitFiles.
  EXPECT_EQ(w.fw->status().text, "Could not turn on sarn-filterd.service: Unit sarn-filterd.service is masked.");
  // The status is already an error here, so the second round is recognised by the call count going
  // from 1 to 2.
  w.fw->askForApproval(Service::filter);
  ASSERT_TRUE(w.until([&] { return w.mock->callsOf("EnableUnitFiles") == 2; }));
}

TEST(FirewallServicesWithoutABus, LoadsFailWithTheReasonAndNothingHangs) {
  ManualMainQueue queue;
  // A well-formed address with no socket behind it makes the connection fail, so this test needs
  // no private bus.
  auto unit = std::make_shared<SystemdActivator>(queue, SystemdActivator::Options{.unit = kUnitName, .busAddress = "unix:path=/nonexistent/bus"});
  SystemdServiceConfiguration config(unit);
  // Empty until the completion has run, which tells a load still under way from one that ended
  // with an error.
  std::optional<ExtensionControl::Loaded> loaded;
  config.load([&](ExtensionControl::Loaded l) { loaded = std::move(l); });
  ASSERT_TRUE(eventually([&] {
    queue.drain();
    return loaded.has_value();
  }, 20s));
  ASSERT_TRUE(loaded->error);
  EXPECT_NE(loaded->error->find("the system's service manager cannot be reached"), std::string::npos) << *loaded->error;
}

TEST(FirewallServicesChild, TheServiceIsOnWhileItsProgramRuns) {
  platform::testing::TempDir dir{"sarn-fwchild"};
  const auto program = dir.path() / "ready-daemon";
  // The program follows systemd's readiness protocol: it sends READY=1 as a datagram to the socket
  // named in NOTIFY_SOCKET. A leading @ stands for an abstract socket, whose real name begins with
  // a zero byte. It then sleeps so that it keeps running until the test ends it. The temporary
  // stream closes with this statement, so the script is complete before it is started.
  std::ofstream(program) << "#!/usr/bin/python3\n"
                            "import os, socket, time\n"
                            "a = os.environ['NOTIFY_SOCKET']\n"
                            "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                            "s.connect('\\0' + a[1:] if a.startswith('@') else a)\n"
                            "s.send(b'READY=1')\n"
                            "time.sleep(600)\n";
  ::chmod(program.c_str(), 0755);
  ManualMainQueue queue;
  auto child = std::make_shared<ChildProcessActivator>(
      queue, ChildProcessActivator::Options{.argv = {program.string()}, .output = dir.path() / "out.log", .stopWithActivator = true});
  const auto brand = brandWith(dir.path(), {});
  // One configuration stands for both services, but only the filter is given an activator and is
  // looked at here.
  auto config = std::make_shared<ChildServiceConfiguration>(queue, child, program.string());
  LiveMacFirewall fw({.queue = &queue,
                      .store = std::make_shared<firewall::FirewallStore>(brand),
                      .group = brand->appGroup(),
                      .extensions = std::make_shared<FirewallServices>(config, config),
                      .filterActivator = child,
                      .displayName = "SarnVPN"});
  queue.drain();
  EXPECT_EQ(fw.status().kind, Kind::off);  // not running yet
  fw.activate(Service::filter);
  ASSERT_TRUE(eventually([&] {
    queue.drain();
    return fw.status().kind == Kind::active;
  }, 20s)) << fw.status().text;
  const auto pid = child->pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  // Waits for the activator to see the exit, since a check made straight after the signal could
  // still find the program running.
  ASSERT_TRUE(eventually([&] { return !child->pid(); }, 20s));
  fw.checkAgain(Service::filter);
  queue.drain();
  EXPECT_EQ(fw.status().kind, Kind::off);
}

}  // namespace
}  // namespace sarn::app
