// ConfigFetch against a cpp-httplib server on 127.0.0.1 that scripts status, headers, body and a
// hang (limits of 200 ms), with a scripted opener and a settings store in a temporary directory.
#include <sarnvpn/connection/config_fetch.hpp>

#include "test_support.hpp"

#include <runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <platform/testing/web_server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using test::AppLog;
using test::TempStore;

// Carries just what validation asks for: a version, and a list of entries that is not empty.
constexpr const char* kValid = R"({"version":"v7","transport":{"sarnsocket":{"entries":[{"host":"e1"}]}}})";

// What the server answers; set before a fetch.
struct Script {
  // The defaults describe a plain successful answer, so a test names only what differs from it.
  // The line feed at the end of the body is there for the fetch to trim.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "c2VhbGVk\n";
  bool hang = false;
};

// One /api/v2/config route that answers as scripted and records what it was sent.
class ConfigServer {
 public:
  ConfigServer() {
    server_.routes().Get(R"(.*/api/v2/config)", [this](const httplib::Request& req, httplib::Response& res) {
      Script script;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        path_ = req.path;
        method_ = req.method;
        apiKey_ = req.get_header_value("X-Api-Key");
        appKey_ = req.get_header_value("X-App-Key");
        // Copied under the lock so that the answer is built without holding it, and a later
        // script() cannot change a reply already under way.
        script = script_;
      }
      if (script.hang) {
        // Parks the request until the destructor sets `release_`. The flag is tested as well as
        // the signal, so a request that gets here after the notification does not wait forever.
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return release_; });
        return;
      }
      res.status = script.status;
      for (const auto& [k, v] : script.headers) res.set_header(k, v);
      res.set_content(script.body, "text/plain");
    });
    server_.start();
  }
  // Handlers are released before the server stops. In the other order a hung request would still
  // be waiting while the server shuts down.
  ~ConfigServer() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
  }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Order matters to callers, which compare the whole list: method, path, API key, app key.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return {method_, path_, apiKey_, appKey_};
  }

 private:
  platform::testing::TestWebServer<> server_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  Script script_;
  int requests_ = 0;
  std::string path_, method_, apiKey_, appKey_;
};

// The opener's answer as a function of what it was handed; records the calls.
class ScriptedOpener final : public ConfigOpener {
 public:
  explicit ScriptedOpener(std::string answer) : answer_(std::move(answer)) {}
  // The views belong to the caller, so both are copied into the record. The method is const by its
  // interface, hence the mutable members, and the lock is needed because a fetch may run on a pool
  // thread.
  std::string unsealConfig(std::string_view sealed, std::string_view cert) const override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(sealed), std::string(cert));
    return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> calls_;
};

// `called` tells a completion that reported two falses apart from one that did not come at all.
struct Outcome {
  bool called = false;
  bool updated = false;
  bool notFound = false;
};

class ConfigFetchTest : public ::testing::Test {
 protected:
  // Each call makes a new opener, so opener_->calls() covers only the latest fetch. An empty
  // `base` stands for the test server's address.
  std::shared_ptr<ConfigFetch> fetch(std::string answer = kValid, std::string base = "") {
    opener_ = std::make_shared<ScriptedOpener>(std::move(answer));
    platform::HttpLimits limits = ConfigFetch::defaultLimits();
    // Short limits let the row with the hung service fail in about 200 ms instead of waiting for
    // the default limits.
    limits.connect = 200ms;
    limits.idle = 200ms;
    // The last argument runs the job at once on the calling thread, so no test needs to wait for
    // the completion.
    return ConfigFetch::create({.base = base.empty() ? server_.base() : base,
                                .apiKey = "api-key-1",
                                .appKey = "app-key-1",
                                .certSHA256 = std::string(64, 'a'),
                                .limits = limits},
                               store_.provider(), std::make_shared<platform::HttpSession>(platform::HttpSession::direct()),
                               opener_, [](std::function<void()> job) { job(); });
  }
  Outcome refresh(const std::shared_ptr<ConfigFetch>& f) {
    // The completion writes to this local by reference. That works only because the job runs
    // inside f->refresh; with a thread pool `o` could be gone by then.
    Outcome o;
    f->refresh([&o](bool updated, bool notFound) { o = {true, updated, notFound}; });
    return o;
  }
  // These values differ from what the server and opener send in the tests, so a write that should
  // not have happened is visible. 100.5 has an exact binary form and can be compared with
  // EXPECT_EQ.
  void seedOldConfig() {
    store_.store->setObject(kit::Object("old config"), "config");
    store_.store->setObject(kit::Object("old version"), "configVersion");
    store_.store->setDouble(100.5, "configPublishedAt");
  }
  void expectOldConfigKept() {
    EXPECT_EQ(store_.store->stringForKey("config"), "old config");
    EXPECT_EQ(store_.store->stringForKey("configVersion"), "old version");
    EXPECT_EQ(store_.store->doubleForKey("configPublishedAt"), 100.5);
  }

  ConfigServer server_;
  TempStore store_;
  std::shared_ptr<ScriptedOpener> opener_;
};

TEST_F(ConfigFetchTest, StoresTheOpenedConfigurationWithItsVersionAndTime) {
  seedOldConfig();
  server_.script({.status = 200,
                  .headers = {{"X-Config-Version", "2026.12.1"}, {"X-Config-Published", "1765000000.25"}},
                  .body = "\r\n  c2VhbGVk\n\n"});
  AppLog log;
  const Outcome o = refresh(fetch());
  EXPECT_TRUE(o.called);
  EXPECT_TRUE(o.updated);
  EXPECT_FALSE(o.notFound);
  // The body reaches the opener trimmed, with the pinned digest.
  ASSERT_EQ(opener_->calls().size(), 1u);
  EXPECT_EQ(opener_->calls()[0].first, "c2VhbGVk");
  EXPECT_EQ(opener_->calls()[0].second, std::string(64, 'a'));
  EXPECT_EQ(store_.store->stringForKey("config"), kValid);
  EXPECT_EQ(store_.store->stringForKey("configVersion"), "2026.12.1");
  EXPECT_EQ(store_.store->doubleForKey("configPublishedAt"), 1765000000.25);
  // Counts the bytes of the opened configuration, not of the sealed body that was sent.
  EXPECT_EQ(log.starting("[Config]"),
            std::vector<std::string>{"[Config] updated (" + std::to_string(std::string(kValid).size()) + " bytes)"});
  // The request the server saw.
  EXPECT_EQ(server_.seen(), (std::vector<std::string>{"GET", "/api/v2/config", "api-key-1", "app-key-1"}));
}

// The two headers are taken independently, and a bad one does not fail the fetch: the
// configuration itself is stored in every row.
TEST_F(ConfigFetchTest, HeadersThatAreMissingOrUnreadableKeepTheirOldValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string version;
    double published;
  };
  // The time must be a positive number that takes up the whole header. "12abc" is therefore
  // refused and not read as 12, while the exponent form "1.5e9" is accepted.
  const std::vector<Case> cases = {
      {"no headers", {}, "old version", 100.5},
      {"published 0", {{"X-Config-Version", "v2"}, {"X-Config-Published", "0"}}, "v2", 100.5},
      {"published negative", {{"X-Config-Published", "-5"}}, "old version", 100.5},
      {"published not a number", {{"X-Config-Published", "soon"}}, "old version", 100.5},
      {"published with junk after", {{"X-Config-Published", "12abc"}}, "old version", 100.5},
      {"published a number", {{"X-Config-Published", "1.5e9"}}, "old version", 1.5e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, since the row before has overwritten the configuration and perhaps the
    // version or time.
    seedOldConfig();
    server_.script({.headers = c.headers});
    const Outcome o = refresh(fetch());
    EXPECT_TRUE(o.updated);
    EXPECT_EQ(store_.store->stringForKey("config"), kValid);
    EXPECT_EQ(store_.store->stringForKey("configVersion"), c.version);
    EXPECT_EQ(store_.store->doubleForKey("configPublishedAt"), c.published);
  }
}

// Every failure row: the completion, the log and an unchanged "config".
TEST_F(ConfigFetchTest, FailuresKeepTheStoredConfiguration) {
  struct Case {
    const char* name;
    Script script;
    std::string answer;
    bool notFound;
    std::vector<std::string> log;
    bool opened;  // whether the opener was asked
  };
  // The shift binds tighter than the |, so the size is 8 * 1048576 + 1 = 8388609 bytes, one above
  // the limit of 8 MiB.
  const std::string bigBody(std::size_t{8} << 20 | 1, 'b');
  // Rows run in the order of the fetch's own steps. A bad status, a hang or an unusable body ends
  // it before the opener is asked, and of these only 404 sets notFound and logs a line. An answer
  // starting with "err:" is logged as a refusal with its text; other unusable answers fail
  // validation. Rows with {} as the script get the default 200 reply.
  const std::vector<Case> cases = {
      {"not found", {.status = 404}, kValid, true, {"[Config] no v2 config on the server"}, false},
      {"server error", {.status = 500}, kValid, false, {}, false},
      {"redirect", {.status = 302}, kValid, false, {}, false},
      {"hung service", {.hang = true}, kValid, false, {}, false},
      {"body not UTF-8", {.body = "c2Vh\xff\xfe"}, kValid, false, {}, false},
      {"body over 8 MiB", {.body = bigBody}, kValid, false, {}, false},
      {"opener refuses", {}, "err:signature check failed", false,
       {"[Config] did not verify (err:signature check failed); keeping what we have"}, true},
      {"opener gives nothing", {}, "", false, {"[Config] failed validation; keeping what we have"}, true},
      {"not an object", {}, "[1,2]", false, {"[Config] failed validation; keeping what we have"}, true},
      {"no version", {}, R"({"transport":{"sarnsocket":{"entries":[1]}}})", false,
       {"[Config] failed validation; keeping what we have"}, true},
      {"empty entries", {}, R"({"version":1,"transport":{"sarnsocket":{"entries":[]}}})", false,
       {"[Config] failed validation; keeping what we have"}, true},
      {"entries of the wrong type", {}, R"({"version":1,"transport":{"sarnsocket":{"entries":{"a":1}}}})", false,
       {"[Config] failed validation; keeping what we have"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedOldConfig();
    server_.script(c.script);
    // A new log for each row, so that the comparison below sees only this fetch's lines.
    AppLog log;
    const Outcome o = refresh(fetch(c.answer));
    EXPECT_TRUE(o.called);
    EXPECT_FALSE(o.updated);
    EXPECT_EQ(o.notFound, c.notFound);
    EXPECT_EQ(log.starting("[Config]"), c.log) << log.all();
    // This tells apart failures that look alike outside: the body over 8 MiB must be dropped
    // before it gets to the opener.
    EXPECT_EQ(opener_->calls().empty(), !c.opened);
    expectOldConfigKept();
  }
}

TEST_F(ConfigFetchTest, NoServiceAtAllIsAPlainFailure) {
  // The port in `a` is zero, so bind lets the system pick a free one and getsockname reads it
  // back. Nothing ever listens on it and the socket is closed, so the connection is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer before writing the real length, so it has to
  // be set first.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  seedOldConfig();
  // A leftover key that refresh is expected to remove before it knows how the fetch ends.
  store_.store->setBool(true, "config_no_v2");
  AppLog log;
  const Outcome o = refresh(fetch(kValid, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  EXPECT_TRUE(o.called);
  EXPECT_FALSE(o.updated);
  EXPECT_FALSE(o.notFound);
  // The legacy key goes even though the fetch fails.
  EXPECT_EQ(log.starting("[Config]"), std::vector<std::string>{"[Config] clearing the v1 pin; v2 only from now on"});
  EXPECT_EQ(store_.store->objectForKey("config_no_v2"), std::nullopt);
  expectOldConfigKept();
}

TEST_F(ConfigFetchTest, AddressThatIsNotAnAbsoluteURLSendsNothing) {
  // One address for each way to fail: no scheme, a path only, a scheme other than HTTP, and a
  // blank inside the host.
  for (const std::string base : {"api.example.com", "/relative", "ftp://127.0.0.1", "http://bad host"}) {
    SCOPED_TRACE(base);
    seedOldConfig();
    AppLog log;
    const Outcome o = refresh(fetch(kValid, base));
    EXPECT_TRUE(o.called);
    EXPECT_FALSE(o.updated);
    EXPECT_FALSE(o.notFound);
    // Only the number of lines is fixed here, not the wording.
    EXPECT_EQ(log.starting("[Config]").size(), 1u) << log.all();
    expectOldConfigKept();
  }
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(ConfigFetchTest, WithoutAStoreNothingIsStoredAndNothingReportedUpdated) {
  // Takes the store away from the fetch only; `store_.store` remains for the test to look into
  // afterwards. The opened text is valid here, so the missing store is the sole reason for
  // `updated` being false.
  store_.available = false;
  AppLog log;
  const Outcome o = refresh(fetch());
  EXPECT_TRUE(o.called);
  EXPECT_FALSE(o.updated);
  EXPECT_FALSE(o.notFound);
  const auto lines = log.starting("[Config]");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_NE(lines[0].find("nothing was stored"), std::string::npos) << lines[0];
  EXPECT_EQ(store_.store->objectForKey("config"), std::nullopt);
}

TEST_F(ConfigFetchTest, CorruptSettingsFileReadsEmptyAndIsReplacedByAFetch) {
  // The stream is a temporary that closes at the end of the statement, so the damaged text is in
  // the file before the store is created again from it.
  std::ofstream(store_.store->file(), std::ios::trunc) << "bplist00 this is not a property list";
  auto fresh = kit::SharedDefaults::create(store_.dir.path(), "group.test.connctl");
  store_.store = std::shared_ptr<kit::SharedDefaults>(std::move(fresh));
  EXPECT_EQ(store_.store->objectForKey("config"), std::nullopt);
  const Outcome o = refresh(fetch());
  EXPECT_TRUE(o.updated);
  // Reads through another new store object, which shows that the value reached the file and not
  // just the memory of the store the fetch used.
  EXPECT_EQ(kit::SharedDefaults::create(store_.dir.path(), "group.test.connctl")->stringForKey("config"), kValid);
}

TEST_F(ConfigFetchTest, RefreshRunsOnTheBlockingPool) {
  rt::Runtime runtime(1, 1, "fetch-test");
  // Unlike the fixture's fetch(), this one passes onBlockingPool as the runner, so the completion
  // comes from another thread.
  auto f = ConfigFetch::create({.base = server_.base(), .certSHA256 = std::string(64, 'a')}, store_.provider(),
                               std::make_shared<platform::HttpSession>(platform::HttpSession::direct()),
                               std::make_shared<ScriptedOpener>(kValid), onBlockingPool(runtime));
  // Carries the thread id across and makes the test wait. The future may be taken after refresh
  // has started, because the promise keeps a value that was set earlier.
  std::promise<std::thread::id> ranOn;
  f->refresh([&](bool updated, bool) {
    EXPECT_TRUE(updated);
    ranOn.set_value(std::this_thread::get_id());
  });
  auto future = ranOn.get_future();
  // Must stop the test on a timeout, or the get() below would block without limit.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_EQ(store_.store->stringForKey("config"), kValid);
}

TEST(ConfigFetchValidation, UsableConfigurations) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The version key has to be present, but its value is free: null and {} both pass. `entries`
  // must be a list with at least one element, and the elements are not examined, so [0] and [[]]
  // are enough. Unknown keys do no harm, while a list around the whole object or a cut text is
  // refused.
  for (const auto& c : std::vector<Case>{
           {kValid, true},
           {R"({"version":null,"transport":{"sarnsocket":{"entries":[0]}}})", true},
           {R"({"version":{},"transport":{"sarnsocket":{"entries":[[]]},"wgtcp":5},"x":1})", true},
           {R"({"transport":{"sarnsocket":{"entries":[0]}}})", false},
           {R"({"version":1,"transport":{"sarnsocket":{}}})", false},
           {R"({"version":1,"transport":{"sarnsocket":[]}})", false},
           {R"({"version":1,"transport":[]})", false},
           {R"({"version":1})", false},
           {R"({"version":1,"transport":{"sarnsocket":{"entries":"x"}}})", false},
           {R"([{"version":1}])", false},
           {"", false},
           {"{", false},
           {"\"text\"", false},
       })
    EXPECT_EQ(ConfigFetch::isValidConfig(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace sarn::app
