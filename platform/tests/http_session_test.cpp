// HttpSession against real servers on loopback: cpp-httplib over http and https, raw sockets that
// stall, trickle or reset, a closed port, an unknown name, and the recording SOCKS5 server.
#include <platform/http_session.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/test_certificates.hpp>
#include <platform/testing/web_server.hpp>
#include <runtime/testing/log_capture.hpp>

#include "support/test_peers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace sarn::platform {
namespace {

using namespace std::chrono_literals;
using bridge::testing::Socks5TestServer;
using testing::TempDir;
using testing::TestCertificates;

// With no argument this is the plain http server; the Https fixture passes httplib::SSLServer to
// get the same wrapper over TLS.
template <typename ServerT = httplib::Server>
using WebServer = testing::TestWebServer<ServerT>;

// Accepts connections on 127.0.0.1 and runs a script on each; for replies cpp-httplib cannot give.
class RawServer {
 public:
  using Script = std::function<void(RawServer&, int fd)>;
  // Port 0, left by the zeroed address, makes the kernel pick a free port, and getsockname reads
  // it back for port(). Listening starts before the constructor returns, so a client may connect
  // at once.
  explicit RawServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw server");
    port_ = ntohs(a.sin_port);
    // One thread accepts and hands each connection to a worker of its own, so a script that stalls
    // does not keep the next client waiting.
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout is what lets the loop notice stop_; a plain blocking accept would
        // leave the destructor waiting in join() until another client came.
        if (::poll(&p, 1, 50) < 0 || stop_) return;
        if (!(p.revents & POLLIN)) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Counted before the script runs, so a client that connects and sends nothing still shows
        // in accepted(). RefusesMalformedRequestsWithoutSending relies on that for its zero.
        ++accepted_;
        std::lock_guard lock(mu_);
        // The worker owns the descriptor and closes it after the script returns. Scripts therefore
        // must not close fd themselves, and returning early is how a script hangs up on the
        // client.
        workers_.emplace_back([this, c] {
          script_(*this, c);
          ::close(c);
        });
      }
    });
  }
  // The order matters: stop_ releases the acceptor and any script in holdUntilClientLeaves,
  // joining the acceptor ends additions to workers_, and only then can the list be walked without
  // mu_. The listening socket closes last because the acceptor polls it.
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool stopping() const { return stop_.load(); }

  // Reads until the request's headers end; false when the client went away first.
  static bool readRequest(int fd) {
    // Collected across reads because the blank line that ends the headers may be split between two
    // recv calls. Bytes after it are dropped, so this suits requests without a body. It blocks
    // without looking at stop_, and ends only when the client sends the rest or closes.
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error; either way no whole request came
      // and the script should give up.
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE, which would end the
  // whole test process. The result is dropped because clients here often leave early on purpose.
  static void send(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Waits until the client closes (or the server stops), without answering.
  void holdUntilClientLeaves(int fd) const {
    char buf[256];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Bytes that still arrive are read and thrown away; only a close or an error ends the wait
      // early. With nothing to read, the poll timeout brings the loop back to stop_ every 50 ms.
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the acceptor thread and read by the test's thread, hence atomic, as is stop_.
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

// Binds to a port the kernel picks, notes its number and lets it go, so that a connection there is
// refused instead of timing out. The address struct still holds the port after the close.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

// The idle limit is far below the total so that a stalled exchange shows which limit ended it:
// about 200 ms for idle, 5 s for the total.
HttpLimits shortLimits() {
  HttpLimits l;
  l.connect = 2s;
  l.idle = 200ms;
  l.total = 5s;
  return l;
}

HttpRequest get(std::string url, HttpLimits limits = shortLimits()) {
  HttpRequest r;
  r.url = std::move(url);
  r.limits = limits;
  return r;
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  // Each name should appear once in the list. Values are saved and restored in the same order, so
  // a repeated name would end up with the value its first entry set.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
      // variable that was not set is saved as nullopt, so the destructor unsets it instead of
      // leaving it empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpSession, SendsMethodHeadersQueryAndBodyAndReadsTheReply) {
  WebServer<> web;
  // The handlers run on the server's threads, so what they record is written and read under this
  // mutex.
  std::mutex mu;
  std::string seenQuery, seenKey, seenType, seenBody, seenMethod;
  web.routes().Get("/api/v1/me/status", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seenQuery = req.get_param_value("cid");
    seenKey = req.get_header_value("X-App-Key");
    res.set_header("X-Config-Version", "v42");
    res.set_content("status body", "text/plain");
  });
  web.routes().Post("/api/v1/wgtcp/profile", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seenMethod = req.method;
    seenType = req.get_header_value("Content-Type");
    seenBody = req.body;
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  web.start();
  const auto session = HttpSession::direct();

  // A stored id is never checked, so whatever it holds must stay one query value.
  const std::string oddId = "a b&c=d/é?#%";
  // Put into the URL raw, this id would fall apart: the & would start a second parameter and the #
  // would cut off the rest. The handler must get back the exact string after decoding.
  auto request = get(withQuery(web.base() + "/api/v1/me/status", {{"cid", oddId}}));
  request.headers = {{"X-App-Key", "app-key-1"}};
  const auto r = session.perform(request);
  // The streamed message is evaluated only when the assertion fails, so r.error is read only when
  // there is an error. ASSERT rather than EXPECT, since the next lines dereference the response.
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "status body");
  // The server sent X-Config-Version; lookups in lower and upper case must both find it, and a
  // header that was not sent gives nullopt, not an empty string.
  EXPECT_EQ(r.response->header("x-config-version"), "v42");
  EXPECT_EQ(r.response->header("X-CONFIG-VERSION"), "v42");
  EXPECT_EQ(r.response->header("X-Missing"), std::nullopt);
  {
    // The inner scope releases the lock before the POST below. Its handler takes the same mutex,
    // so holding on to it would stall that request until the idle limit ended it.
    std::lock_guard lock(mu);
    EXPECT_EQ(seenQuery, oddId);
    EXPECT_EQ(seenKey, "app-key-1");
  }

  HttpRequest post = get(web.base() + "/api/v1/wgtcp/profile");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"pubkey":"p","cid":"c"})";
  const auto p = session.perform(post);
  ASSERT_TRUE(p.ok()) << p.error->description;
  EXPECT_EQ(p.response->status, 201);
  std::lock_guard lock(mu);
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenBody, R"({"pubkey":"p","cid":"c"})");
}

TEST(HttpSession, ErrorStatusesAreRepliesNotFailures) {
  WebServer<> web;
  web.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  web.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/elsewhere");
  });
  web.start();
  const auto session = HttpSession::direct();
  const auto missing = session.perform(get(web.base() + "/missing"));
  // ok() means a complete reply arrived, whatever its status; callers have to look at the status
  // themselves.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.response->status, 404);
  EXPECT_EQ(missing.response->body, "nope");
  // Redirects are not followed: the headers a caller sent never reach another place.
  const auto moved = session.perform(get(web.base() + "/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.response->status, 302);
  EXPECT_EQ(moved.response->header("Location"), "/elsewhere");
}

TEST(HttpSession, BodiesAreBoundedByTheCallersCap) {
  constexpr std::size_t kCap = 1000;
  WebServer<> web;
  // The number in the path is the body size, so one route serves sizes on both sides of the cap.
  web.routes().Get(R"(/fixed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  web.routes().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = std::stoul(req.matches[1]);
    // A chunked reply announces no length, so the cap can only take effect while the body arrives.
    // The offset is the count of bytes sent so far: for 1001 the provider writes ten pieces of 100
    // and then one of 1, and that last byte crosses the cap.
    res.set_chunked_content_provider("text/plain", [n](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      const std::string piece(std::min<std::size_t>(100, n - offset), 'y');
      return sink.write(piece.data(), piece.size());
    });
  });
  web.start();
  const auto session = HttpSession::direct();
  HttpLimits limits = shortLimits();
  limits.maxBodyBytes = kCap;
  struct Case {
    std::string path;
    bool ok;
  };
  // The cap is inclusive: 1000 bytes pass and 1001 fail, with or without an announced length. The
  // empty body shows that zero bytes is a valid reply.
  for (const Case& c : {Case{"/fixed/1000", true}, Case{"/fixed/1001", false}, Case{"/chunked/1000", true},
                        Case{"/chunked/1001", false}, Case{"/fixed/0", true}}) {
    SCOPED_TRACE(c.path);
    const auto r = session.perform(get(web.base() + c.path, limits));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_LE(r.response->body.size(), kCap);
    } else {
      // Without truncateBody an oversized body fails the whole exchange instead of returning its
      // first part, and the description names the limit that was hit.
      EXPECT_EQ(r.error->code, url_error::kUnknown);
      EXPECT_NE(r.error->description.find("larger than 1000 bytes"), std::string::npos) << r.error->description;
    }
  }
}

TEST(HttpSession, RedirectsAndCutBodiesOnlyWhenTheSessionAsks) {
  constexpr std::size_t kCap = 1000;
  WebServer<> web;
  web.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
  web.routes().Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
  web.routes().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  web.routes().Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  web.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  web.routes().Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  web.start();
  HttpLimits limits = shortLimits();
  limits.maxBodyBytes = kCap;

  // Both options are set on one session, while the direct session beside it shows the defaults: a
  // redirect comes back as a 302 and an oversized body is an error.
  HttpSession::Options o;
  o.maxRedirects = 10;
  o.truncateBody = true;
  const HttpSession following(o);
  const auto plain = HttpSession::direct();
  struct Case {
    const char* path;
    const HttpSession* session;
    std::optional<long> status;  // none: a failure
    std::size_t bodySize;
    bool truncated;
  };
  // The loop must fail once the ten allowed redirects are used up. Redirects to ftp and file must
  // fail too; following the file one would return local content as if a server had sent it. A body
  // of exactly 1000 bytes is whole, so truncated becomes true only from 1001 on.
  const std::vector<Case> cases = {
      {"/hop", &following, 200, 5, false},
      {"/hop", &plain, 302, 0, false},
      {"/loop", &following, std::nullopt, 0, false},
      {"/ftp", &following, std::nullopt, 0, false},
      {"/file", &following, std::nullopt, 0, false},
      {"/big/1000", &following, 200, kCap, false},
      {"/big/1001", &following, 200, kCap, true},
      {"/big/200000", &following, 200, kCap, true},
      {"/big/1001", &plain, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.session == &plain ? " plain" : " following"));
    const auto r = c.session->perform(get(web.base() + c.path, limits));
    ASSERT_EQ(r.ok(), c.status.has_value()) << (r.error ? r.error->description : "");
    if (!r.ok()) continue;
    EXPECT_EQ(r.response->status, *c.status);
    // Body sizes are compared for 200 replies only; the 0 in the 302 row is not checked.
    if (c.status == 200) {
      EXPECT_EQ(r.response->body.size(), c.bodySize);
    }
    EXPECT_EQ(r.response->truncated, c.truncated);
  }
  // Only the final reply is kept, not the redirect before it.
  const auto final = following.perform(get(web.base() + "/hop", limits));
  ASSERT_TRUE(final.ok());
  // The /hop reply carries a Location header and the /final reply does not, so a leftover Location
  // would mean that headers of both replies had been merged.
  EXPECT_EQ(final.response->body, "final");
  EXPECT_EQ(final.response->header("Location"), std::nullopt) << "the final reply's headers";
}

TEST(HttpSession, OddHeaderLinesAndHugeHeaders) {
  struct Case {
    const char* name;
    std::string head;  // between the status line and Content-Length
    bool ok;
  };
  std::string filler;
  // 200 lines of a little over 1000 bytes each make about 203 kB of headers, in many ordinary
  // lines rather than a single long one.
  for (int i = 0; i < 200; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  const std::vector<Case> cases = {
      {"padded value and a line starting with a colon", ":starts with colon\r\nX-Good:  value  \r\n", true},
      {"folded continuation", "X-Good: first\r\n  second\r\n", true},
      {"line without a colon", "no colon here\r\n", false},
      {"headers past the cap", filler, false},
  };
  const auto session = HttpSession::direct();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server that sends the reply byte for byte as written. The script
    // refers to c, which is fine because the server is destroyed, and its workers joined, before
    // the loop moves on.
    RawServer server([&](RawServer&, int fd) {
      if (!RawServer::readRequest(fd)) return;
      RawServer::send(fd, "HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 2\r\n\r\nok");
    });
    const auto r = session.perform(get("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r.response->body, "ok");
      // One check serves both accepted rows: blanks around a value are trimmed, giving "value",
      // and a folded line is joined to the one before with a single blank, giving "first second".
      EXPECT_TRUE(r.response->header("X-Good") == "value" || r.response->header("X-Good") == "first second");
    } else {
      EXPECT_EQ(r.error->code, url_error::kUnknown);
    }
  }
}

// One row per transport failure the callers tell apart.
TEST(HttpSession, TransportFailuresMapToURLErrorCodes) {
  RawServer silent([](RawServer& self, int fd) {
    // Accepts and reads, never answers.
    if (RawServer::readRequest(fd)) self.holdUntilClientLeaves(fd);
  });
  RawServer stallsMidBody([](RawServer& self, int fd) {
    if (!RawServer::readRequest(fd)) return;
    // Ten of the promised 100 bytes arrive, so the client is left waiting in the middle of the
    // body, not for the headers.
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst half");
    self.holdUntilClientLeaves(fd);
  });
  RawServer resetsMidBody([](RawServer&, int fd) {
    if (!RawServer::readRequest(fd)) return;
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(100, 'z'));
    // Lingering with a zero timeout makes the worker's later close() send a reset instead of an
    // orderly end. The script must set this before it returns.
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  // Sends the same as the script above but without the linger option, so the client sees an
  // orderly end after 100 of 10000 bytes. Only the announced length reveals that the body is
  // incomplete.
  RawServer closesMidBody([](RawServer&, int fd) {
    if (!RawServer::readRequest(fd)) return;
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(100, 'z'));
  });
  RawServer trickles([](RawServer&, int fd) {
    if (!RawServer::readRequest(fd)) return;
    // One byte every 50 ms never looks idle; only the total cap ends it.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 't');
    // The reply is 1041 bytes, about 52 s at this pace. The failed send after the client leaves
    // ends the script early; without that check the destructor would wait for the whole loop.
    for (char c : reply) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
  // 400 ms is above the 200 ms idle limit, yet bytes come every 50 ms, so idle never runs out and
  // the total is the limit under test.
  HttpLimits capped = shortLimits();
  capped.total = 400ms;
  struct Case {
    const char* name;
    std::string url;
    HttpLimits limits;
    int code;
  };
  // Names under .invalid are reserved and never resolve, which keeps the lookup failure
  // independent of the machine's DNS. Both timeouts of the idle kind and the total cap give
  // kTimedOut; a reset and an early close both give kNetworkConnectionLost.
  const std::vector<Case> cases = {
      {"closed port", url(closedPort()), shortLimits(), url_error::kCannotConnectToHost},
      {"unknown name", "http://no-such-host.invalid/", shortLimits(), url_error::kCannotFindHost},
      {"silent server", url(silent.port()), shortLimits(), url_error::kTimedOut},
      {"stall mid-body", url(stallsMidBody.port()), shortLimits(), url_error::kTimedOut},
      {"reset mid-body", url(resetsMidBody.port()), shortLimits(), url_error::kNetworkConnectionLost},
      {"close mid-body", url(closesMidBody.port()), shortLimits(), url_error::kNetworkConnectionLost},
      {"trickle past the total cap", url(trickles.port()), capped, url_error::kTimedOut},
  };
  const auto session = HttpSession::direct();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto r = session.perform(get(c.url, c.limits));
    // The time is measured because the code alone cannot tell the limits apart. If the idle limit
    // did not work, the silent server would be cut off by the 5 s total, still with kTimedOut, and
    // only the 3 s bound would catch it.
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok()) << r.response->status;
    EXPECT_EQ(r.error->code, c.code) << r.error->description;
    EXPECT_FALSE(r.error->description.empty());
    // The limits end the exchange, not the servers (whose scripts would hold it far longer).
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpSession, IdleLimitRestartsWithEveryByte) {
  RawServer slow([](RawServer&, int fd) {
    if (!RawServer::readRequest(fd)) return;
    // Body pieces 100 ms apart, each gap shorter than the 300 ms idle limit, 1.2 s in all.
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    const std::string body = "0123456789ab";
    for (char c : body) {
      std::this_thread::sleep_for(100ms);
      RawServer::send(fd, std::string_view(&c, 1));
    }
  });
  HttpLimits limits = shortLimits();
  limits.idle = 300ms;
  // With no total, nothing but the idle limit can end the transfer once connected. If that limit
  // counted from the start instead of from the last byte, it would cut the body after about 300
  // ms, a quarter of the way through.
  limits.total.reset();
  const auto r = HttpSession::direct().perform(get("http://127.0.0.1:" + std::to_string(slow.port()) + "/", limits));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->body, "0123456789ab");
}

// Gives each test its own certificate authority, server certificate and https server. The
// directory is declared first and so destroyed last, after the server that was given files from
// it.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate covers one host name and the loopback address, so the tests can succeed by
    // either and fail with a name it does not list.
    certs_ = TestCertificates::make(dir_.path(), {"secure.test", "127.0.0.1"});
    web_ = std::make_unique<WebServer<httplib::SSLServer>>(certs_.certFile.c_str(), certs_.keyFile.c_str());
    web_->routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("over tls", "text/plain");
    });
    web_->start();
  }
  TempDir dir_{"sarn-https"};
  TestCertificates certs_;
  std::unique_ptr<WebServer<httplib::SSLServer>> web_;
};

TEST_F(Https, VerifiesTheServerAgainstTheTrustedAuthority) {
  const std::string byName = "https://secure.test:" + std::to_string(web_->port()) + "/hello";
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(web_->port()) + "/hello";
  const std::string mapEntry = "secure.test:" + std::to_string(web_->port()) + ":127.0.0.1";
  const std::string otherName = "https://other.test:" + std::to_string(web_->port()) + "/hello";
  const std::string otherEntry = "other.test:" + std::to_string(web_->port()) + ":127.0.0.1";
  // Each map entry reads host:port:address and sends a made-up name to loopback without DNS.
  // other.test is mapped as well so that its request reaches the server and fails on the
  // certificate, not on the name lookup.
  const auto trusting = HttpSession::direct().withTestHooks({.caFile = certs_.caFile, .nameMap = {mapEntry, otherEntry}});

  auto r = trusting.perform(get(byName));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->body, "over tls");
  r = trusting.perform(get(byAddress));
  ASSERT_TRUE(r.ok()) << r.error->description;

  // The system store does not know the test authority; a name the certificate lacks fails too.
  const auto systemStore = HttpSession::direct().withTestHooks({.nameMap = {mapEntry}});
  // This session keeps the name mapping and lacks only the test authority, so the failure can come
  // only from the missing trust.
  r = systemStore.perform(get(byName));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kSecureConnectionFailed);
  r = trusting.perform(get(otherName));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kSecureConnectionFailed);
}

TEST(HttpSession, HttpBaseHookSendsHttpsRequestsToAPlainServer) {
  WebServer<> web;
  std::string seenPath, seenQuery;
  web.routes().Get("/sarnshield/v1/profiles", [&](const httplib::Request& req, httplib::Response& res) {
    seenPath = req.path;
    seenQuery = req.get_param_value("v");
    res.set_content("plain", "text/plain");
  });
  web.start();
  const auto session = HttpSession::direct().withTestHooks({.httpBase = web.base()});
  const auto r = session.perform(get("https://score.test/sarnshield/v1/profiles?v=2"));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->body, "plain");
  EXPECT_EQ(seenPath, "/sarnshield/v1/profiles");
  EXPECT_EQ(seenQuery, "2");
}

TEST(HttpSession, TunnelSessionSendsTheNameToTheSocksPortAndNeverGoesDirect) {
  WebServer<> web;
  std::atomic<int> served{0};
  web.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("via socks", "text/plain");
  });
  web.start();
  // Only the SOCKS server knows web.test, so a reply proves that the name went to the proxy
  // unresolved.
  Socks5TestServer socks({.hosts = {{"web.test", "127.0.0.1"}}});
  // Port 0 means there is no proxy to use; the caller gets no session rather than one that would
  // connect directly.
  EXPECT_EQ(HttpSession::tunnelSession(0), std::nullopt);

  const auto tunnel = HttpSession::tunnelSession(socks.port());
  ASSERT_TRUE(tunnel);
  // The h in socks5h leaves name resolution to the proxy. With plain socks5 the client would look
  // the name up itself, outside the tunnel.
  EXPECT_EQ(tunnel->options().proxy, "socks5h://127.0.0.1:" + std::to_string(socks.port()));
  const std::string target = "web.test:" + std::to_string(web.port());
  auto r = tunnel->perform(get("http://" + target + "/"));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->body, "via socks");
  EXPECT_TRUE(socks.saw("CONNECT " + target)) << ::testing::PrintToString(socks.requests());
  EXPECT_EQ(served.load(), 1);

  // A refusing proxy and a closed SOCKS port both fail; nothing reaches the server directly.
  socks.refuse_with(5);
  // The target is now the web server's real address, which a direct connection would reach. A
  // fallback would therefore succeed and raise served to 2, which the last check rules out.
  r = tunnel->perform(get("http://127.0.0.1:" + std::to_string(web.port()) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kCannotConnectToHost);
  const auto closed = HttpSession::tunnelSession(static_cast<std::uint16_t>(closedPort()));
  r = closed->perform(get("http://127.0.0.1:" + std::to_string(web.port()) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code, url_error::kCannotConnectToHost);
  EXPECT_EQ(served.load(), 1);
}

TEST(HttpSession, EnvironmentProxiesNeverApply) {
  WebServer<> web;
  std::atomic<int> served{0};
  web.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("direct", "text/plain");
  });
  web.start();
  // Records whatever reaches it, so an empty request list shows that the proxy variables were
  // ignored, beyond the page having loaded.
  Socks5TestServer trap({.hosts = {}});
  const std::string trapURL = "socks5h://127.0.0.1:" + std::to_string(trap.port());
  // Both spellings are set because programs differ in which one they read. NO_PROXY=* would itself
  // hide the trap from a client that honours it, and it matters most for the tunnel request below.
  ScopedEnv env({{"ALL_PROXY", trapURL},
                 {"all_proxy", trapURL},
                 {"HTTP_PROXY", trapURL},
                 {"http_proxy", trapURL},
                 {"HTTPS_PROXY", trapURL},
                 {"https_proxy", trapURL},
                 {"NO_PROXY", "*"},
                 {"no_proxy", "*"}});
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";

  // Direct stays direct.
  auto r = HttpSession::direct().perform(get(url));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(trap.requests().empty());

  // NO_PROXY=* does not send a tunnel request around a closed SOCKS port.
  const auto tunnel = HttpSession::tunnelSession(static_cast<std::uint16_t>(closedPort()));
  // The web server is up and reachable directly, so honouring NO_PROXY would make this request
  // succeed and raise served to 2.
  r = tunnel->perform(get(url));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(trap.requests().empty());
}

TEST(HttpSession, SecretsNeverReachTheLog) {
  WebServer<> web;
  web.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  web.start();
  // Trace is chosen so that the most detailed messages are captured too; a secret written only at
  // a low level would otherwise go unseen.
  sarn::testing::LogCapture log(sarn::log::Level::trace);
  const std::string appKey = "APPKEY-5f1c", apiKey = "APIKEY-77aa", cid = "cid-0b9e3d";
  // Runs the request once against a live server and once against a closed port, since the reply
  // path and the error path may log different things.
  for (const std::string& base : {web.base(), "http://127.0.0.1:" + std::to_string(closedPort())}) {
    // The id travels in both the query and the body, the keys in headers, so each place a secret
    // can sit is covered. The path /x may be logged, but not the query after it.
    HttpRequest r = get(withQuery(base + "/x", {{"cid", cid}}));
    r.method = "POST";
    r.headers = {{"X-App-Key", appKey}, {"X-Api-Key", apiKey}};
    r.body = R"({"cid":")" + cid + R"("})";
    (void)HttpSession::direct().perform(r);
  }
  const std::string text = log.dump();
  // This check has to hold for the loop below to mean anything: an empty log contains no secrets
  // either.
  EXPECT_NE(text.find("/x"), std::string::npos) << "the exchange was logged at all: " << text;
  for (const auto& secret : {appKey, apiKey, cid}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(HttpSession, RefusesMalformedRequestsWithoutSending) {
  RawServer server([](RawServer&, int fd) { RawServer::readRequest(fd); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case {
    const char* name;
    HttpRequest request;
  };
  HttpRequest injected = get(url);
  // Written out as is, the line break would end the header and turn the rest into a second one,
  // X-Evil: 1.
  injected.headers = {{"X-Api-Key", "k\r\nX-Evil: 1"}};
  HttpRequest badName = get(url);
  badName.headers = {{"X Api", "v"}};
  HttpRequest badMethod = get(url);
  badMethod.method = "GE T";
  const std::vector<Case> cases = {{"header value with a line break", injected},
                                   {"header name with a blank", badName},
                                   {"method with a blank", badMethod},
                                   {"relative URL", get("/api/v2/config")},
                                   {"other scheme", get("ftp://127.0.0.1/")},
                                   {"empty", get("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = HttpSession::direct().perform(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->code, url_error::kUnknown);
  }
  // The status codes alone would not show whether anything was sent. This matters for the first
  // three rows, whose URL points at this server; the others name no address on it.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpURLs, PercentEncodingQueriesAndAbsoluteURLs) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  // The blank becomes %20 rather than +, and a literal + becomes %2B, because servers that decode
  // form-style queries read + as a blank.
  EXPECT_EQ(percentEncode("a b&c=d/?#%+"), "a%20b%26c%3Dd%2F%3F%23%25%2B");
  // The explicit length of 4 keeps the NUL inside the view; built from the literal alone, it would
  // stop after the first two bytes. Encoding goes byte by byte, so é becomes %C3%A9 and bytes that
  // are not valid UTF-8 are encoded as well.
  EXPECT_EQ(percentEncode(std::string_view("\xc3\xa9\x00\xff", 4)), "%C3%A9%00%FF");

  struct QueryCase {
    std::string url;
    std::string expected;
  };
  // The four rows cover the ways to join: ? when there is no query, & after an existing one,
  // nothing extra after a bare ?, and insertion before a fragment, since anything after # would
  // not be sent to the server.
  for (const auto& c : {QueryCase{"http://h/p", "http://h/p?cid=a%26b&n=1"},
                        QueryCase{"http://h/p?x=1", "http://h/p?x=1&cid=a%26b&n=1"},
                        QueryCase{"http://h/p?", "http://h/p?cid=a%26b&n=1"},
                        QueryCase{"http://h/p#frag", "http://h/p?cid=a%26b&n=1#frag"}})
    EXPECT_EQ(withQuery(c.url, {{"cid", "a&b"}, {"n", "1"}}), c.expected) << c.url;

  struct UrlCase {
    std::string url;
    bool absolute;
  };
  // The scheme is matched without regard to case, a host is required, and a blank or line break
  // anywhere makes the URL invalid.
  for (const auto& c : {UrlCase{"https://api.example.com/api/v2/config", true},
                        UrlCase{"http://127.0.0.1:8080/api/v2/config", true}, UrlCase{"HTTPS://Example.com", true},
                        UrlCase{"http://[::1]:80/", true}, UrlCase{"/api/v2/config", false},
                        UrlCase{"api.example.com/api/v2/config", false}, UrlCase{"ftp://example.com/x", false},
                        UrlCase{"file:///etc/passwd", false}, UrlCase{"http://", false}, UrlCase{"", false},
                        UrlCase{"http://exa mple.com/", false}, UrlCase{"http://host/pa\nth", false}})
    EXPECT_EQ(isAbsoluteHttpURL(c.url), c.absolute) << c.url;

  // Scheme and host, lower-cased; other schemes parse too, and callers choose.
  struct PartsCase {
    std::string url;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  using P = std::pair<std::string, std::string>;
  // Port, user info, path, query and fragment are all dropped. A file URL parses with an empty
  // host, which differs from nullopt, the result for text that is not a URL with a scheme. The
  // last row passes its length, 12, so that the NUL inside the host is really part of the input.
  for (const auto& c : {PartsCase{"HTTPS://HOST-B:8443/x?y#z", P{"https", "host-b"}},
                        PartsCase{"http://Example.COM", P{"http", "example.com"}},
                        PartsCase{"https://user:pw@h.example/", P{"https", "h.example"}},
                        PartsCase{"file:///etc/passwd", P{"file", ""}},
                        PartsCase{"ftp://files.example/x", P{"ftp", "files.example"}},
                        PartsCase{"//host-b/x", std::nullopt}, PartsCase{"host-b", std::nullopt},
                        PartsCase{"https://exa mple.com/", std::nullopt}, PartsCase{"", std::nullopt},
                        PartsCase{std::string("https://a\0b/", 12), std::nullopt}}) {
    const auto got = urlParts(c.url);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.url;
    if (got) {
      EXPECT_EQ(P(got->scheme, got->host), *c.parts) << c.url;
    }
  }
}

}  // namespace
}  // namespace sarn::platform
