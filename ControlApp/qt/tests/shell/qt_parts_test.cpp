// The Qt implementations under the shell: the main queue on the GUI thread and the instance
// channel's server.
#include "shell/instance_channel.hpp"
#include "shell/qt_main_queue.hpp"
#include "ui_harness.hpp"

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/ask_model.hpp>
#include <platform/testing/temp_dir.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace sarn::app {
namespace {

using testing::waitFor;

TEST(QtMainQueue, RunsPostsOnTheGuiThreadAndDelaysInOrderUnlessCancelled) {
  testing::ensureApplication();
  QObject context;
  QtMainQueue queue(&context);
  std::vector<std::string> ran;
  const auto start = queue.now();
  queue.postAfter(std::chrono::milliseconds(60), [&] { ran.push_back("60ms"); });
  const auto dropped = queue.postAfter(std::chrono::milliseconds(30), [&] { ran.push_back("dropped"); });
  queue.postAfter(std::chrono::milliseconds(20), [&] { ran.push_back("20ms"); });
  queue.cancel(dropped);
  QThread* ranOn = nullptr;
  std::thread worker([&] { queue.post([&] { ranOn = QThread::currentThread(); ran.push_back("posted"); }); });
  worker.join();
  ASSERT_TRUE(waitFor([&] { return ran.size() == 3; })) << ran.size();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "20ms", "60ms"}));
  EXPECT_EQ(ranOn, context.thread());
  EXPECT_GE(queue.now() - start, std::chrono::milliseconds(60));
  queue.cancel(12345);  // unknown ids are ignored
}

// Sends one raw line to the server from another thread and returns its answer (empty when it
// hangs up without one); the server runs on this thread's event loop meanwhile.
std::string exchange(const std::filesystem::path& socket, const std::string& line) {
  std::string reply;
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buf[64];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    }
    ::close(fd);
    done = true;
  });
  const bool finished = waitFor([&] { return done.load(); }, std::chrono::seconds(10));
  client.join();
  EXPECT_TRUE(finished) << "the server never hung up";
  return reply;
}

TEST(InstanceServer, AnswersTheFourRequestsAndRefusesAnythingElse) {
  testing::ensureApplication();
  platform::testing::TempDir tmp;
  const auto socket = tmp.path() / "app.instance";
  instance::Server server;
  ASSERT_TRUE(server.listen(socket));
  QSignalSpy received(&server, &instance::Server::commandReceived);
  const struct {
    std::string line;
    std::string reply;
    const char* command;
  } cases[] = {
      {"panel\n", "ok\n", "panel"},
      {"settings\n", "ok\n", "settings"},
      {"raise\n", "ok\n", "raise"},
      {"quit\n", "ok\n", "quit"},
      {"format-disk\n", "unknown\n", nullptr},
      {"PANEL\n", "unknown\n", nullptr},
      {std::string(200, 'x'), "", nullptr},  // no line end within bounds: dropped unanswered
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    EXPECT_EQ(exchange(socket, c.line), c.reply);
    if (c.command) {
      ++expected;
      ASSERT_TRUE(waitFor([&] { return received.count() == expected; }));
      EXPECT_EQ(received.back().at(0).toString(), c.command);
    }
  }
  waitFor([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(received.count(), expected) << "a refused request reached the app";
}

// The on-device model comes from the app's own "askModelPath" setting, is made once, and reports
// its callbacks on the main queue; an injected one is used as it is.
TEST(AppContextAskModel, FromTheAppsOwnSetting) {
  platform::testing::TempDir defaults{"sarn-ask-defaults"};
  const struct Case {
    const char* what;
    std::optional<std::string> path;
    std::vector<platform::AskUnavailableReason> reasons;  // any of these
  } cases[] = {
      {"no setting", std::nullopt, {platform::AskUnavailableReason::modelNotSet}},
      {"an empty one", "", {platform::AskUnavailableReason::modelNotSet}},
      // The build tree has no libllama beside the program, so a set file cannot run here either.
      {"a file that is not there", (defaults.path() / "missing.gguf").string(),
       {platform::AskUnavailableReason::libraryMissing, platform::AskUnavailableReason::modelUnusable}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::shared_ptr<kit::SharedDefaults> store =
        kit::SharedDefaults::create(defaults.path(), "app.defaults." + std::to_string(++n));
    if (c.path) store->setObject(kit::Object(*c.path), "askModelPath");
    testing::ShellFixture shell({}, [&](AppContext::Parts& parts) { parts.appDefaults = store; });
    auto& model = shell.context().askModel();
    EXPECT_EQ(&model, &shell.context().askModel()) << c.what << ": made once";
    const auto availability = model.availability();
    EXPECT_FALSE(availability.available) << c.what;
    EXPECT_NE(std::ranges::find(c.reasons, availability.reason), c.reasons.end())
        << c.what << ": " << static_cast<int>(availability.reason) << " " << availability.detail;

    // A reply fails, and says so on the GUI thread.
    auto session = model.makeSession({}, "instructions");
    std::optional<platform::AskGenerationError> failed;
    bool onGuiThread = false;
    session->respond("Q?", "{}", {}, [](const nlohmann::json&, const std::string&) {}, [] {},
                     [&](platform::AskFailure f) {
                       failed = f.error;
                       onGuiThread = QThread::currentThread() == qApp->thread();
                     });
    EXPECT_TRUE(waitFor([&] { return failed.has_value(); })) << c.what;
    EXPECT_TRUE(onGuiThread) << c.what;
  }

  auto injected = std::make_unique<platform::UnavailableAskModel>(
      platform::AskAvailability::no(platform::AskUnavailableReason::other, "injected"));
  auto* raw = injected.get();
  testing::ShellFixture shell({}, [&](AppContext::Parts& parts) { parts.askModel = std::move(injected); });
  EXPECT_EQ(&shell.context().askModel(), raw);
}

}  // namespace
}  // namespace sarn::app
