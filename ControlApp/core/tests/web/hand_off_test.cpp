// "Manage on the web" against a cpp-httplib account service on 127.0.0.1: what is sent, which
// page opens for each kind of reply, what is logged, and one request per press in flight.
#include <sarnvpn/web/hand_off_controller.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <platform/testing/web_server.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using sarn::testing::eventually;

// The client identifier the rig hands to the controller; the service must receive it unchanged in
// the request body.
constexpr const char* kCid = "0123456789abcdef0123456789abcdef";

// What the service sends back: an HTTP status and a raw body, which need not be valid JSON.
struct Reply {
  int status = 200;
  std::string body;
};

// The account service's hand-off route; records each request, may hold replies until released.
class AccountService {
 public:
  // The route is registered before the server starts, so no request can arrive without a handler.
  // The handler runs on a server thread, so it touches the shared fields only under the mutex.
  AccountService() {
    server_.routes().Post("/api/v1/auth/handoff", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock lock(mu_);
        // The request is counted and recorded before the wait, so a test can see that it arrived
        // while its reply is still held.
        ++requests_;
        contentType_ = req.get_header_value("Content-Type");
        appKey_ = req.get_header_value("X-App-Key");
        body_ = req.body;
        // The wait gives up the mutex, so the accessors and release() keep working meanwhile. The
        // reply is copied only afterwards, so an answer set during the hold is the one sent.
        released_.wait(lock, [this] { return !hold_; });
        reply = reply_;
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    server_.start();
  }
  // A test may end with the hold still on; without this a waiting handler would have nobody left
  // to wake it.
  ~AccountService() { release(); }

  std::string base() const { return server_.base(); }
  void answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // The flag changes under the mutex so that a handler about to wait cannot miss it. The notify
  // comes after the unlock, so a woken handler does not run straight into a held mutex.
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  std::string appKey() {
    std::lock_guard lock(mu_);
    return appKey_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  platform::testing::TestWebServer<> server_;
  // Guards each field declared below it except the condition variable: server threads write the
  // request data, while the test thread sets the reply and the hold and reads the rest.
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  Reply reply_;
  int requests_ = 0;
  std::string contentType_, appKey_, body_;
};

// A loopback port nobody listens on.
int closedPort() {
  // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
  // getsockname reads back. The socket never listens and is closed before the return, so a
  // connection to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Joins the controller to a real HTTP client and a real worker pool, but with a hand-driven main
// queue and an opener that only records. A reply therefore takes effect only when the test drains
// the queue. The client ID callback holds this rig's address, so the rig must stay where it was
// built.
struct HandOffRig {
  explicit HandOffRig(std::string base, std::vector<std::string> hosts = {"host-a", "host-b"}) {
    router = std::make_shared<WebLinkRouter>(std::move(hosts));
    cashier = std::make_shared<CashierApi>(CashierApi::Settings{.base = std::move(base), .appKey = "app-key-1"},
                                           std::make_shared<platform::HttpSession>(platform::HttpSession::direct()));
    controller = std::make_unique<HandOffController>(HandOffController::Dependencies{
        .router = router,
        .clientID = [this] {
          ++cidReads;
          return std::string(kCid);
        },
        .cashier = cashier,
        .worker = onBlockingPool(*runtime),
        .main = &main,
        .opener = &opener,
    });
  }
  // Waits for the reply to reach the main queue, then runs it there.
  bool finish() {
    // A false result means no reply came within 20 seconds. The drain runs the reply on the test's
    // own thread, so the opener and the busy flag can be checked right after it.
    if (!eventually([&] { return main.pending() > 0; }, 20s)) return false;
    main.drain();
    return true;
  }

  testing::ManualMainQueue main;
  testing::RecordingUrlOpener opener;
  std::shared_ptr<WebLinkRouter> router;
  std::shared_ptr<CashierApi> cashier;
  std::atomic<int> cidReads{0};
  // Ends before the members above it, so no job outlives what it uses.
  std::optional<rt::Runtime> runtime{std::in_place, 1, 2, "hand-off-test"};
  // Held by pointer so that a test can destroy it while a request is in flight. As the last member
  // it also goes first, before the runtime its worker uses.
  std::unique_ptr<HandOffController> controller;
};

constexpr const char* kUnavailable = "[weblink] hand-off unavailable (";

// A link is opened only if the status is a success, the scheme is https and the host equals one
// from the rig's list, ignoring case. The link is then opened exactly as sent, capitals included.
// The 500 and 302 rows carry a link that would pass, so the status alone rules them out.
TEST(HandOff, OpensTheServicesLinkOnlyWhenItIsAnAllowedHttpsAddress) {
  AccountService service;
  struct Case {
    const char* name;
    Reply reply;
    std::string opened;
    const char* logged;  // null: nothing logged
  };
  // The fallback page is on the first host in the rig's list, even where the refused link named
  // the second.
  const std::string login = "https://host-a/login";
  const Case cases[] = {
      {"allowed", {200, R"({"url":"https://HOST-B/session?t=abc"})"}, "https://HOST-B/session?t=abc", nullptr},
      {"created", {201, R"({"url":"https://host-a/s/1","ttl":60})"}, "https://host-a/s/1", nullptr},
      {"other host", {200, R"({"url":"https://evil.example/session"})"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"http", {200, R"({"url":"http://host-b/session"})"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"sub-domain", {200, R"({"url":"https://www.host-b/session"})"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"no url", {200, R"({"ok":true})"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"url not a text", {200, R"({"url":["https://host-b/"]})"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"not json", {200, "https://host-b/session"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"json array", {200, R"(["https://host-b/"])"}, login, "[weblink] hand-off unavailable (200); opening the sign-in page"},
      {"server error", {500, R"({"url":"https://host-b/session"})"}, login, "[weblink] hand-off unavailable (500); opening the sign-in page"},
      {"redirect", {302, R"({"url":"https://host-b/session"})"}, login, "[weblink] hand-off unavailable (302); opening the sign-in page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.reply);
    // A new rig for each case keeps the opened list to that case alone; only the service is
    // shared.
    HandOffRig rig(service.base());
    // Captures from the lowest level up, so the size checks below also catch an unexpected line of
    // any severity.
    sarn::testing::LogCapture log(log::Level::trace, "sarnvpn::weblink");
    EXPECT_TRUE(rig.controller->available());
    rig.controller->handOff();
    // Busy is set within the press itself, before any reply, and is cleared only when the reply
    // runs on the main queue.
    EXPECT_TRUE(rig.controller->busy());
    ASSERT_TRUE(rig.finish()) << "no reply reached the main queue";
    EXPECT_FALSE(rig.controller->busy());
    EXPECT_EQ(rig.opener.opened(), std::vector<std::string>{c.opened});
    if (c.logged) {
      EXPECT_TRUE(log.has(std::string("sarnvpn::weblink | ") + c.logged)) << log.dump();
      EXPECT_EQ(log.size(), 1u) << log.dump();
    } else {
      EXPECT_EQ(log.size(), 0u) << log.dump();
    }
  }
  // What the service was sent, the last time.
  EXPECT_EQ(service.contentType(), "application/json");
  EXPECT_EQ(service.appKey(), "app-key-1");
  // The body must match exactly: the client ID is its only field and there are no spaces.
  EXPECT_EQ(service.body(), std::string(R"({"cid":")") + kCid + "\"}");
}

// A refused connection and an unusable base still post a result to the main queue, so busy ends
// and the user gets a page. With no HTTP status to report, the log shows 0.
TEST(HandOff, WithoutAReplyTheStatusIsZeroAndTheSignInPageOpens) {
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(closedPort()), std::string("not a url"), std::string()}) {
    SCOPED_TRACE(base);
    HandOffRig rig(base);
    sarn::testing::LogCapture log(log::Level::trace, "sarnvpn::weblink");
    rig.controller->handOff();
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.opener.opened(), std::vector<std::string>{"https://host-a/login"});
    EXPECT_TRUE(log.has("sarnvpn::weblink | [weblink] hand-off unavailable (0); opening the sign-in page")) << log.dump();
  }
}

TEST(HandOff, APressWhileARequestIsInFlightSendsNothing) {
  AccountService service;
  service.answer({200, R"({"url":"https://host-b/s"})"});
  service.hold();
  HandOffRig rig(service.base());
  int changes = 0;
  auto sub = rig.controller->changed().connect([&] { ++changes; });
  rig.controller->handOff();
  // Waiting for the request to arrive puts the next two presses firmly inside its flight, since
  // the service holds the reply until release().
  ASSERT_TRUE(eventually([&] { return service.requests() == 1; })) << "the first press sent nothing";
  rig.controller->handOff();
  rig.controller->handOff();
  service.release();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(service.requests(), 1);
  // The ignored presses return before the client ID is read, and they signal no change either.
  EXPECT_EQ(rig.cidReads.load(), 1);
  EXPECT_EQ(rig.opener.opened(), std::vector<std::string>{"https://host-b/s"});
  EXPECT_EQ(changes, 2) << "busy, then idle";
  // Idle again, a press sends the next request.
  rig.controller->handOff();
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(service.requests(), 2);
}

// With an empty host list there is neither a link to accept nor a sign-in page to fall back on, so
// the press returns without starting a job or turning busy.
TEST(HandOff, NothingHappensWithoutASiteHost) {
  AccountService service;
  HandOffRig rig(service.base(), {});
  EXPECT_FALSE(rig.controller->available());
  rig.controller->handOff();
  EXPECT_FALSE(rig.controller->busy());
  EXPECT_EQ(rig.main.pending(), 0u);
  EXPECT_EQ(service.requests(), 0);
  EXPECT_TRUE(rig.opener.opened().empty());
}

TEST(HandOff, AReplyAfterTheControllerWentIsDropped) {
  AccountService service;
  service.answer({200, R"({"url":"https://host-b/s"})"});
  service.hold();
  HandOffRig rig(service.base());
  rig.controller->handOff();
  ASSERT_TRUE(eventually([&] { return service.requests() == 1; }));
  // The controller goes while its worker still waits for the held reply.
  rig.controller.reset();
  // The release must come before the runtime ends: ending it waits for the worker, and the worker
  // waits for this reply.
  service.release();
  // The worker finishes (the run time's end waits for it) and posts nothing for a controller that is gone.
  rig.runtime.reset();
  // The drain returns how many jobs it ran, so 0 shows that the late reply was never queued, not
  // merely ignored.
  EXPECT_EQ(rig.main.drain(), 0);
  EXPECT_TRUE(rig.opener.opened().empty());
}

}  // namespace
}  // namespace sarn::app
