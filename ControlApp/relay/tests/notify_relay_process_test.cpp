// The whole notification path with real processes on the test's private session bus: the Guardian
// notifier and the spool centre here (the daemon's side), `sarn-notify-relay` or the app itself in
// the user's session, and the test notification server, over a temporary shared directory.
#include <SarnVPNKit/guardian/notifier.hpp>
#include <platform/linux/notification_spool.hpp>
#include <platform/linux/spool_notification_center.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace sarn::app {
namespace {

using kit::GuardianNotifier;
using platform::linux_impl::NotificationSpool;
using platform::linux_impl::SpoolNotificationCenter;
using platform::testing::ChildProcess;
using platform::testing::TempDir;
using sarn::testing::eventually;
using sarn::testing::TestNotifyServer;
using Status = platform::UserNotificationCenter::AuthorizationStatus;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppGroup = "group.com.sarnvpn";  // the build's Info.plist

// Bad arguments name the problem and exit 2 before anything starts.
TEST(NotifyRelayArguments, AMissingValueIsNamedAsSuch) {
  // Covers the three ways an argument can be refused: no value, a value out of range and an
  // unknown option.
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--retry-interval-ms"}, "sarn-notify-relay: --retry-interval-ms: missing value (1 to 3600000)"},
      {{"--retry-interval-ms", "0"}, "sarn-notify-relay: --retry-interval-ms wants 1 to 3600000, not 0"},
      {{"--bogus"}, "sarn-notify-relay: unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    std::vector<std::string> argv{SARN_NOTIFY_RELAY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess relay(argv);
    EXPECT_EQ(relay.waitExit(10s), 2);
    const std::string err = relay.errorOutput();
    // Only the first line is compared, because two of the three messages are followed by the usage
    // text. The full output is shown on failure.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine) << err;
  }
}

// Plays the daemon's side in this process: a notifier writes through the spool centre into a
// shared directory under tmp, while a child process started by the test reads it. The test sees
// the relay only through the centre's status, the spool's files, the notification server's calls
// and the child's error output.
class NotifyRelayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    SARN_NEED_PRIVATE_BUS();
    shared = tmp / "root" / kAppGroup;
    fs::create_directories(shared);
    // Set with chmod because the mode given at creation would be cut by the umask. The leading 2
    // is the setgid bit, by which files created inside take the directory's group; 770 gives owner
    // and group full access and others none.
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    for (const char* d : {"home", "run"}) fs::create_directories(tmp / d);
    // XDG_RUNTIME_DIR is expected to be accessible to its owner only.
    fs::permissions(tmp / "run", fs::perms::owner_all);

    SpoolNotificationCenter::Options spool;
    spool.sharedDirectory = [this]() -> std::optional<fs::path> { return shared; };
    center = std::make_shared<SpoolNotificationCenter>(spool);
    store = kit::SharedDefaults::create(shared, kAppGroup);
    // A fixed offset of zero keeps the notifier's calendar independent of the machine's time zone.
    GuardianNotifier::Options options{.center = center, .calendar = kit::Calendar::fixedOffset(0)};
    options.store = [this] { return store; };
    options.stringsDirectory = tmp / "strings";
    notifier.emplace(options);
    (void)center->status();  // the daemon starts: the spool exists for a relay to find
  }

  // Points the child at the fixture's shared root, home and runtime directory, so that it meets
  // the notifier's spool and does not use the real user's directories.
  ChildProcess::Environment environment() const {
    return {{"SARNVPN_SHARED_ROOT", (tmp / "root").string()},
            {"SARNVPN_INFO_PLIST", SARN_TEST_INFO_PLIST},
            {"HOME", (tmp / "home").string()},
            {"XDG_RUNTIME_DIR", (tmp / "run").string()}};
  }
  // Looks again every 20 ms instead of the default 2000, so waiting for a lock or a spool does not
  // slow the tests.
  std::unique_ptr<ChildProcess> startRelay() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{SARN_NOTIFY_RELAY, "--retry-interval-ms", "20"},
                                          environment());
  }
  // Polls for up to 10 seconds, since the relay reports its state from another process.
  bool statusBecomes(Status wanted) {
    return eventually([&] { return center->status() == wanted; }, 10s);
  }
  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(shared / "notifications")) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tells whether the notifier recorded the host as notified, under a key such as
  // "flagged|a.example".
  bool marked(const std::string& host) {
    const auto marks = store->dictionaryForKey(GuardianNotifier::notifiedKey);
    return marks && marks->contains("flagged|" + host);
  }
  static kit::GuardianScore flagged(const std::string& host) {
    kit::GuardianScore s{.host = host, .score = 95, .verdict = "blocked", .label = "Phishing"};
    // The markup characters are there on purpose, so that tests can see whether the body was
    // escaped.
    s.ctx = kit::GuardianContext{.org = "Example <Net> & Co", .reason = "Known <script> & phishing host"};
    return s;
  }

  // Declared first and so destroyed last, after the centre, the store and the notifier that use
  // paths inside it.
  TempDir tmp{"sarn-notify-relay"};
  fs::path shared;
  std::shared_ptr<SpoolNotificationCenter> center;
  std::shared_ptr<kit::SharedDefaults> store;
  std::optional<GuardianNotifier> notifier;
};

TEST_F(NotifyRelayProcess, AFlaggedScoreBecomesOneNotifyAndItsIdReplacesLater) {
  // This server announces body-markup, so the relay has to escape the text it sends.
  TestNotifyServer server(tmp / "calls", "body,body-markup");
  auto relay = startRelay();
  ASSERT_TRUE(statusBecomes(Status::authorized)) << relay->errorOutput();

  notifier->notify({flagged("evil.example")}, "SarnVPN Guardian");
  const auto first = server.waitForCalls("Notify", 1);
  ASSERT_TRUE(first) << relay->errorOutput();
  const auto& n = (*first)[0];
  EXPECT_EQ(n["summary"], "SarnVPN Guardian flagged evil.example");
  // The reason "Known <script> & phishing host" arrives with < as &lt;, > as &gt; and & as &amp;,
  // followed by the escaped organisation.
  EXPECT_EQ(n["body"], "Known &lt;script&gt; &amp; phishing host. Example &lt;Net&gt; &amp; Co");
  EXPECT_EQ(n["app_name"], "SarnVPN");
  // Zero means a new notification that replaces none.
  EXPECT_EQ(n["replaces_id"], 0);
  EXPECT_EQ(n["hints"]["x-sarnvpn-category"], "shield.flagged");
  EXPECT_EQ(n["hints"]["desktop-entry"], "sarnvpn");
  EXPECT_EQ(n["hints"]["suppress-sound"], true);
  EXPECT_TRUE(marked("evil.example"));
  // The two names left belong to the running relay, not to an alert. The wait is needed because
  // the server can see the call before the entry is gone.
  ASSERT_TRUE(eventually([&] { return spoolFiles() == std::vector<std::string>{"relay.json", "relay.lock"}; }))
      << "the entry must be removed once posted";

  // The same request id again (the day's marks cleared) replaces the shown notification.
  notifier->clear();
  notifier->notify({flagged("evil.example")}, "SarnVPN Guardian");
  const auto second = server.waitForCalls("Notify", 2);
  ASSERT_TRUE(second) << relay->errorOutput();
  // The relay must have kept the id the server returned for the first call and sent it back with
  // the second.
  EXPECT_EQ((*second)[1]["replaces_id"], n["id"]);

  EXPECT_EQ(relay->stop(), 0) << relay->errorOutput();
}

// An alert raised while no relay runs must not be marked as notified, or the same alert would be
// held back once a relay is there to post it.
TEST_F(NotifyRelayProcess, WithTheRelayStoppedNothingIsPostedOrMarked) {
  TestNotifyServer server(tmp / "calls", "body");
  auto relay = startRelay();
  ASSERT_TRUE(statusBecomes(Status::authorized)) << relay->errorOutput();
  ASSERT_EQ(relay->stop(), 0) << relay->errorOutput();
  // Checked without waiting: once the relay has exited, its permission must already be gone.
  EXPECT_EQ(center->status(), Status::notDetermined);

  notifier->notify({flagged("a.example")}, "Guardian");
  EXPECT_FALSE(marked("a.example"));
  // relay.json goes away with the relay, while the lock file stays behind.
  EXPECT_EQ(spoolFiles(), std::vector<std::string>{"relay.lock"});  // nothing spooled

  relay = startRelay();
  ASSERT_TRUE(statusBecomes(Status::authorized)) << relay->errorOutput();
  // The same host as before is posted now, which shows the earlier attempt left no trace.
  notifier->notify({flagged("a.example")}, "Guardian");
  const auto calls = server.waitForCalls("Notify", 1);
  ASSERT_TRUE(calls) << relay->errorOutput();
  EXPECT_EQ((*calls)[0]["summary"], "Guardian flagged a.example");
  EXPECT_EQ((*calls)[0]["body"], "Known <script> & phishing host. Example <Net> & Co");  // no body-markup
  EXPECT_TRUE(marked("a.example"));
}

// Starts the relay before the server, so the status has to follow the server's arrival and its
// departure while the same relay keeps running.
TEST_F(NotifyRelayProcess, NoServerIsDeniedUntilOneAppears) {
  auto relay = startRelay();
  ASSERT_TRUE(statusBecomes(Status::denied)) << relay->errorOutput();
  notifier->notify({flagged("a.example")}, "Guardian");
  // A denied alert is not marked either, so the same host can be sent again below once the server
  // is up.
  EXPECT_FALSE(marked("a.example"));

  TestNotifyServer server(tmp / "calls", "body");
  ASSERT_TRUE(statusBecomes(Status::authorized)) << relay->errorOutput();
  notifier->notify({flagged("a.example")}, "Guardian");
  ASSERT_TRUE(server.waitForCalls("Notify", 1)) << relay->errorOutput();

  // The relay was authorized a moment ago, so denied here can only come from noticing that the
  // server has gone.
  ASSERT_TRUE(server.command("release"));
  EXPECT_TRUE(statusBecomes(Status::denied)) << relay->errorOutput();
}

TEST_F(NotifyRelayProcess, BadSpoolEntriesAreRemovedAndLoggedNeverPosted) {
  TestNotifyServer server(tmp / "calls", "body");
  auto relay = startRelay();
  ASSERT_TRUE(statusBecomes(Status::authorized)) << relay->errorOutput();

  const fs::path spool = shared / "notifications";
  TempDir outside("sarn-notify-relay-outside");
  platform::NotificationContent content;
  content.title = "planted";
  const std::string planted = *platform::linux_impl::encodeSpoolEntry({"planted", content, 1}).value;
  // The planted entry is itself valid, so the two links to it below must be refused for being
  // links and not for their content.
  std::ofstream(outside / "entry") << planted;
  // Each bad entry appears whole (renamed into place), as a writer's would.
  auto place = [&](const std::string& bytes) {
    const std::string name = NotificationSpool::newEntryName();
    // The temporary name is in the same directory, so the rename stays on one file system and is
    // atomic.
    std::ofstream(spool / ("." + name)) << bytes;
    fs::rename(spool / ("." + name), spool / name);
  };
  // JSON cut off after a key.
  place("{\"v\":1,\"id\":");
  // Ten bytes over the size limit.
  place(std::string(NotificationSpool::maxEntryBytes + 10, ' '));
  // Well formed, but its version is 2 where the others carry 1.
  place(R"({"v":2,"id":"x","title":"future","body":"","category":"","thread":"","userInfo":{},"at":1})");
  // The byte e9 is followed by a quote and not by continuation bytes, so the title is not valid
  // UTF-8.
  place("{\"v\":1,\"id\":\"x\",\"title\":\"caf\xe9\",\"body\":\"\",\"category\":\"\",\"thread\":\"\",\"userInfo\":{},\"at\":1}");
  fs::create_symlink(outside / "entry", spool / NotificationSpool::newEntryName());
  // Unlike the symbolic link, this opens as an ordinary file.
  fs::create_hard_link(outside / "entry", spool / NotificationSpool::newEntryName());
  // Then a good one: once it is posted, every earlier entry has been seen.
  notifier->notify(GuardianNotifier::Kind::blocked, {{"good.example", "Ads"}}, "Guardian");
  const auto calls = server.waitForCalls("Notify", 1);
  ASSERT_TRUE(calls) << relay->errorOutput();
  ASSERT_TRUE(eventually([&] { return spoolFiles() == std::vector<std::string>{"relay.json", "relay.lock"}; }))
      << relay->errorOutput();
  // The one call is the good entry's; a second would mean that a bad entry had been posted.
  EXPECT_EQ(server.calls("Notify").size(), 1u);
  EXPECT_EQ((*calls)[0]["summary"], "Guardian blocked good.example");
  std::ifstream in(outside / "entry");
  // Removing the links must leave the file they lead to unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted);
  const std::string& log = relay->errorOutput();
  std::size_t dropped = 0;
  // Moving on by one after each match keeps find() from returning the same place again.
  for (std::size_t at = 0; (at = log.find("dropped spool entry", at)) != std::string::npos; ++at) ++dropped;
  // One log line for each bad entry: cut-off JSON, oversized, version 2, bad UTF-8, symbolic link
  // and hard link.
  EXPECT_EQ(dropped, 6u) << log;
}

TEST_F(NotifyRelayProcess, ASecondRelayWaitsAndTakesOverWhenTheFirstStops) {
  TestNotifyServer server(tmp / "calls", "body");
  auto first = startRelay();
  ASSERT_TRUE(statusBecomes(Status::authorized)) << first->errorOutput();
  auto second = startRelay();
  // Waits until the second relay has reported the held lock, so that the first is not stopped
  // before the two have really competed.
  ASSERT_TRUE(eventually([&] { return second->errorOutput().find("another relay holds") != std::string::npos; }))
      << second->errorOutput();
  ASSERT_EQ(first->stop(), 0);
  // The first relay has exited, so this permission comes from the second, which took the lock on a
  // later retry.
  ASSERT_TRUE(statusBecomes(Status::authorized)) << second->errorOutput();
  notifier->notify({flagged("a.example")}, "Guardian");
  ASSERT_TRUE(server.waitForCalls("Notify", 1)) << second->errorOutput();
  EXPECT_NE(second->errorOutput().find("relaying notifications from"), std::string::npos);
}

TEST_F(NotifyRelayProcess, ALostBusEndsTheRelayAndItsPermission) {
  if (!fs::exists(SARN_DBUS_DAEMON)) GTEST_SKIP() << "no dbus-daemon (package dbus-daemon)";
  // A bus of the relay's own, so the test can take it away.
  ChildProcess bus({SARN_DBUS_DAEMON, std::string("--config-file=") + SARN_PRIVATE_BUS_CONFIG, "--print-address=1", "--nofork"});
  // The daemon prints its address once it is listening, so this also waits until the bus is ready.
  const auto address = bus.waitForLine("unix:");
  ASSERT_TRUE(address) << bus.errorOutput();
  auto env = environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = *address;
  ChildProcess relay({SARN_NOTIFY_RELAY, "--retry-interval-ms", "20"}, env);
  // Denied, as opposed to undetermined, shows that the relay is up and has looked for a server
  // before the bus is taken away.
  ASSERT_TRUE(statusBecomes(Status::denied)) << relay.errorOutput();  // that bus has no server

  // SIGKILL gives the bus no chance to shut down in order, so the relay sees the connection simply
  // break.
  ASSERT_TRUE(bus.stop(SIGKILL));
  // This is the status main() sets when the bus is lost, as distinct from 0 for a requested stop.
  EXPECT_EQ(relay.waitExit(), 1) << relay.errorOutput();
  EXPECT_NE(relay.errorOutput().find("the session bus connection was lost"), std::string::npos) << relay.errorOutput();
  EXPECT_EQ(center->status(), Status::notDetermined);
}

TEST_F(NotifyRelayProcess, TheAppHostsTheSameRelay) {
  TestNotifyServer server(tmp / "calls", "body");
  auto env = environment();
  // Lets the app run without a display.
  env["QT_QPA_PLATFORM"] = "offscreen";
  ChildProcess app({SARNVPN_BINARY}, env);
  ASSERT_TRUE(statusBecomes(Status::authorized)) << app.errorOutput();
  notifier->notify({flagged("a.example")}, "Guardian");
  const auto calls = server.waitForCalls("Notify", 1);
  ASSERT_TRUE(calls) << app.errorOutput();
  EXPECT_EQ((*calls)[0]["summary"], "Guardian flagged a.example");
  // The same bus connection asked for the server's capabilities and posted the alert, so the
  // notification came from the app's own relay.
  EXPECT_EQ((*calls)[0]["sender"], server.calls("GetCapabilities")[0]["sender"]);
}

}  // namespace
}  // namespace sarn::app
