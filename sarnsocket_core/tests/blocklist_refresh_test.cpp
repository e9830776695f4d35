// The block-list refresh: url parsing, de-chunking, response parsing, the fetch through a SOCKS5
// front on loopback (relaying to a cpp-httplib server, or answering with canned bytes), one attempt
// with revalidation, and the task's waits.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "sarnsocket/blocklist_refresh.hpp"

#include <gmock/gmock.h>
#include <runtime/testing/eventually.hpp>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- pure parts ----

TEST(RefreshUrl, Parse) {
  struct Case {
    std::string url;
    std::string host_or_error;
    std::uint16_t port;
    std::string path;
  } cases[] = {
      {"http://lists.example/block.json", "lists.example", 80, "/block.json"},
      {"http://lists.example", "lists.example", 80, "/"},
      {"http://lists.example:8080/a/b?x=1", "lists.example", 8080, "/a/b?x=1"},
      {"http://lists.example:+81/", "lists.example", 81, "/"},
      {"http://h:0/", "h", 0, "/"},
      {"http://[2001:db8::1]:8081/x", "2001:db8::1", 8081, "/x"},
      {"http://[2001:db8::1]:99999/x", "2001:db8::1", 80, "/x"},
      {"http://[2001:db8::1]:/x", "2001:db8::1", 80, "/x"},
      {"http://[2001:db8::1]junk/x", "2001:db8::1", 80, "/x"},
      {"http://[::1]", "::1", 80, "/"},
      {"https://lists.example/", "only http:// is fetched by the core (no TLS stack)", 0, ""},
      {"HTTP://lists.example/", "only http:// is fetched by the core (no TLS stack)", 0, ""},
      {" http://lists.example/", "only http:// is fetched by the core (no TLS stack)", 0, ""},
      {"http:/", "only http:// is fetched by the core (no TLS stack)", 0, ""},
      {"http://", "no host", 0, ""},
      {"http:///path", "no host", 0, ""},
      {"http://lists.example:/", "bad port", 0, ""},
      {"http://lists.example:65536/", "bad port", 0, ""},
      {"http://lists.example:8x/", "bad port", 0, ""},
      {"http://lists.example:-1/", "bad port", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.url);
    if (c.port == 0 && c.path.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.url;
      EXPECT_EQ(std::get<std::string>(r), c.host_or_error) << c.url;
      continue;
    }
    // An ASSERT rather than an EXPECT, because std::get on the wrong alternative throws and would
    // hide which url failed.
    ASSERT_TRUE(std::holds_alternative<ParsedUrl>(r)) << c.url;
    const auto& u = std::get<ParsedUrl>(r);
    EXPECT_EQ(u.host, c.host_or_error) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

// Converts char by char to unsigned bytes, so "\xff" reaches the parser as 255.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RefreshDechunk, Table) {
  // The ok flag is needed because an empty output is a valid result: "" and "5" both succeed with
  // no data. Sizes are hexadecimal, so "A" takes ten bytes. 10000000000000000 is 2^64 and does not
  // fit 64 bits, hence "bad chunk size"; FFFFFFFFFFFFFFFF just fits and must then fail as
  // truncated, without the end position wrapping round. The two closing bytes may hold anything
  // but must be there: "5\r\nhello" is truncated.
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  } cases[] = {
      {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
      {"A\r\n0123456789\r\n", "0123456789", true},  // no zero-size chunk
      {" +3 \r\nabc\r\n0\r\n", "abc", true},
      {"3\r\nabcXY0\r\n", "abc", true},  // the chunk's closing two bytes are not examined
      {"", "", true},
      {"5", "", true},
      {"zz\r\nhello\r\n", "bad chunk size", false},
      {"\r\nhello\r\n", "bad chunk size", false},
      {"-5\r\nhello\r\n", "bad chunk size", false},
      {"10000000000000000\r\nx\r\n", "bad chunk size", false},
      {"FFFFFFFFFFFFFFFF\r\nx\r\n", "truncated chunk", false},
      {"6\r\nhello\r\n", "truncated chunk", false},
      {"5\r\nhello", "truncated chunk", false},
      {"\xff\r\nx\r\n", "bad chunk header", false},
  };
  for (const auto& c : cases) {
    auto in = bytes(c.in);
    auto r = dechunk(in);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(r)) << c.in;
      auto& v = std::get<std::vector<std::uint8_t>>(r);
      EXPECT_EQ(std::string(v.begin(), v.end()), c.out_or_error) << c.in;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.in;
      EXPECT_EQ(std::get<std::string>(r), c.out_or_error) << c.in;
    }
  }
}

TEST(RefreshResponse, Parse) {
  // An empty error marks a row that must parse; in the other rows status, etag and body are not
  // looked at. The rows fix that header names match in any case, that the last ETag wins with its
  // blanks trimmed ("one", then " two " gives "two"), that a line without a colon is skipped, and
  // that Content-Length does not cut the body. A status of 70000 is refused since it does not fit
  // 16 bits.
  struct Case {
    std::string in;
    std::string error;
    std::uint16_t status;
    std::optional<std::string> etag;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"a\"\r\n\r\n[1]", "", 200, "\"a\"", "[1]"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "", 304, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\netag: one\r\nEtag:  two \r\nX: y\r\nnocolon\r\n\r\nbody", "", 200, "two", "body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "", 200, std::nullopt, "ok"},
      {"HTTP/1.1 +404\r\n\r\n", "", 404, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger than said", "", 200, std::nullopt, "longer than said"},
      {"HTTP/1.1\r\n\r\n", "bad status line", 0, std::nullopt, ""},
      {"HTTP/1.1 abc\r\n\r\n", "bad status line", 0, std::nullopt, ""},
      {"HTTP/1.1 70000\r\n\r\n", "bad status line", 0, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\n", "no header terminator", 0, std::nullopt, ""},
      {"", "no header terminator", 0, std::nullopt, ""},
      {"garbage", "no header terminator", 0, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk size", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto in = bytes(c.in);
    auto r = parse_response(in);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.in;
      EXPECT_EQ(std::get<std::string>(r), c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<FetchResult>(r)) << c.in;
    auto& f = std::get<FetchResult>(r);
    EXPECT_EQ(f.status, c.status) << c.in;
    // Compares optionals, so a missing ETag (nullopt) is not taken for an empty one.
    EXPECT_EQ(f.etag, c.etag) << c.in;
    EXPECT_EQ(std::string(f.body.begin(), f.body.end()), c.body) << c.in;
  }
}

TEST(RefreshBackoff, Waits) {
  // The index is the number of failures in a row. Zero gives the normal interval; after that the
  // wait is 120 * 2^(f-1), with the doubling stopped at 2^7: f = 3 gives 480, and f = 8 and above
  // give 15360.
  std::uint64_t expect[] = {21600, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 15360, 15360};
  for (std::uint32_t f = 0; f < 11; ++f) EXPECT_EQ(next_wait_secs(21600, f), expect[f]) << f;
  // The largest count must still give the capped wait, so the exponent has to be limited before it
  // is used.
  EXPECT_EQ(next_wait_secs(21600, UINT32_MAX), 15360u);
  // The normal interval is also an upper bound: five failures would give 120 * 16 = 1920, which is
  // cut to 900.
  EXPECT_EQ(next_wait_secs(900, 5), 900u);
  EXPECT_EQ(next_wait_secs(900, 0), 900u);
}

// ---- a SOCKS5 front on loopback ----

// Accepts SOCKS5 CONNECT by name, one client at a time; then either relays to 127.0.0.1:relay_port
// or reads the HTTP request and answers with canned bytes.
class FakeFront {
 public:
  // Binds to port 0 so that the kernel picks a free port, and listens before the thread starts, so
  // a client may connect as soon as the constructor returns. The thread is started in the body,
  // when the members declared after thread_ already exist.
  FakeFront() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeFront() {
    // The order matters: run() sees the flag after at most one 20 ms poll once it is between
    // clients, and the socket is closed only after the join, so the thread never polls a closed
    // descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Set this, rep and canned before the first client connects, because serve() reads them on the
  // front's thread without taking m_. A non-zero relay_port takes precedence over canned.
  std::uint16_t relay_port = 0;
  // The reply code of the SOCKS5 CONNECT. Anything but 0 ends the connection right after the
  // reply, before an HTTP request is read.
  std::uint8_t rep = 0;
  std::string canned;
  // Counts accepted connections, including those that end before a target or a request has been
  // recorded.
  std::atomic<int> connections{0};

  // Returns a copy taken under the lock, so the caller can index it while the front goes on
  // serving.
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<std::string> targets() {
    std::lock_guard l(m_);
    return targets_;
  }

 private:
  // recv() may return less than asked for, so this loops until n bytes are in. False means that
  // the peer closed or an error came first; n = 0 succeeds at once.
  static bool read_n(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, const void* p, std::size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test process. That matters when the client hangs up early, as it may
      // on an oversized response.
      ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
      if (r <= 0) return;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  void serve(int c) {
    // Three bytes are the version, a method count of one and that one method. A client offering
    // more methods would leave extra bytes here and shift all later reads.
    std::uint8_t g[3];
    if (!read_n(c, g, 3)) return;
    std::uint8_t ok[2] = {5, 0};
    write_all(c, ok, 2);
    // Version, command, reserved byte, address type and the length of the name. The type in h[3]
    // is not examined, so the request must carry a name: with an IPv4 address h[4] would be its
    // first octet.
    std::uint8_t h[5];
    if (!read_n(c, h, 5)) return;
    std::string host(h[4], '\0');
    std::uint8_t pb[2];
    if (!read_n(c, reinterpret_cast<std::uint8_t*>(host.data()), host.size()) || !read_n(c, pb, 2)) return;
    {
      std::lock_guard l(m_);
      // The port comes high byte first: 31 and 144 give 31 * 256 + 144 = 8080. The target is noted
      // before the reply, so refused connections are recorded too.
      targets_.push_back(host + ":" + std::to_string(pb[0] << 8 | pb[1]));
    }
    std::uint8_t reply[10] = {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(c, reply, 10);
    if (rep != 0) return;
    std::string req;
    char buf[4096];
    // A GET has no body, so the blank line ends the request, however many reads it takes to
    // arrive.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      req.append(buf, static_cast<std::size_t>(r));
    }
    {
      // Recorded before any answer is sent, so once an attempt has its response the test can find
      // its request here.
      std::lock_guard l(m_);
      requests_.push_back(req);
    }
    // After the canned bytes run() closes the connection, and that close is what ends a response
    // without a length.
    if (!relay_port) {
      write_all(c, canned.data(), canned.size());
      return;
    }
    int u = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relay_port);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      return;
    }
    write_all(u, req.data(), req.size());
    for (;;) {  // the client sends nothing more; relay the answer until the server closes
      ssize_t r = ::recv(u, buf, sizeof buf, 0);
      // The loop ends because the request says "Connection: close", which makes the server close
      // after its answer.
      if (r <= 0) break;
      write_all(c, buf, static_cast<std::size_t>(r));
    }
    ::close(u);
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ regularly; a blocking accept() would leave
      // the destructor waiting in join().
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      serve(c);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_ and targets_, which the front's thread appends to while the test reads them.
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::string> targets_;
};

class Refresh : public ss::testing::RefreshTest {
 protected:
  // Blocks until the single attempt is over, so snapshots and the front's records can be checked
  // right after it. The default limit of 2097152 bytes is 2 MiB.
  AttemptResult attempt(const std::string& url, std::uint16_t socks_port, std::uint64_t max_bytes = 2097152) {
    RefreshSettings s{url, 21600, max_bytes, socks_port};
    return rt.block_on(refresh_once(s));
  }
  sarn::rt::Runtime rt{2, 1, "refresh-test"};
};

// A cpp-httplib server with ETag revalidation and a chunked route.
struct ListServer {
  ListServer() {
    svr.Get("/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      // A missing header reads as an empty string, which never equals the quoted etag, so a plain
      // request gets the full list.
      seen_if_none_match.push_back(req.get_header_value("If-None-Match"));
      if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
      }
      res.set_header("ETag", etag);
      res.set_content(body, "application/json");
    });
    svr.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called after this handler has returned, so it captures its own copy of the
      // text.
      std::string b = body;
      res.set_chunked_content_provider("application/json", [b](std::size_t offset, httplib::DataSink& sink) {
        // Writes pieces of seven bytes: the initial body of 49 bytes goes out as seven chunks, and
        // the call at offset 49 finishes the response.
        if (offset < b.size()) sink.write(b.data() + offset, std::min<std::size_t>(7, b.size() - offset));
        else sink.done();
        return true;
      });
    });
    // Binding happens on the test's thread, so the port is known before the server thread runs.
    port = static_cast<std::uint16_t>(svr.bind_to_any_port("127.0.0.1"));
    thread = std::thread([this] { svr.listen_after_bind(); });
    // Waits until the server runs, so that no test fetches too early. ADD_FAILURE is used since
    // ASSERT macros return from the function and do not compile in a constructor.
    if (!sarn::testing::eventually([&] { return svr.is_running(); })) ADD_FAILURE() << "the list server never ran";
  }
  ~ListServer() {
    // stop() makes listen_after_bind() return; without it the join would wait for ever.
    svr.stop();
    thread.join();
  }
  httplib::Server svr;
  std::thread thread;
  std::uint16_t port = 0;
  std::mutex m;
  std::string etag = "\"v1\"";
  std::string body = R"({"version":1,"domains":["a.example","b.example"]})";
  std::vector<std::string> seen_if_none_match;
};

TEST_F(Refresh, FirstFetchRevalidationAndChange) {
  ListServer server;
  FakeFront front;
  front.relay_port = server.port;
  std::string url = "http://lists.example:" + std::to_string(server.port) + "/list";

  auto r = attempt(url, front.port());
  EXPECT_TRUE(r.ok) << r.text;
  // Two names and no networks; the counts follow the list's content.
  EXPECT_EQ(r.text, "ok:2:0:0");
  ASSERT_TRUE(snapshot(SHIPPED));
  EXPECT_EQ(snapshot(SHIPPED)->etag, "\"v1\"");
  EXPECT_EQ(snapshot(SHIPPED)->version, 1u);
  auto first = snapshot(SHIPPED);

  // The request: CONNECT by name to the URL's port, Host without the port, fixed headers.
  EXPECT_EQ(front.targets()[0], "lists.example:" + std::to_string(server.port));
  // Compared as a whole, so the order of the headers counts as well. There is no If-None-Match yet
  // because no list with an ETag is installed.
  EXPECT_EQ(front.requests()[0],
            "GET /list HTTP/1.1\r\nHost: lists.example\r\nAccept: application/json\r\nAccept-Encoding: identity\r\n"
            "User-Agent: okhttp/4.12.0\r\nConnection: close\r\n\r\n");

  // Revalidation with exactly the stored ETag: 304 installs nothing.
  r = attempt(url, front.port());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "not modified");
  EXPECT_EQ(snapshot(SHIPPED), first);
  EXPECT_THAT(front.requests()[1], HasSubstr("\r\nIf-None-Match: \"v1\"\r\n"));

  // A changed list replaces the installed one.
  {
    // The handler reads etag and body on a server thread, so both change together under the lock.
    // The stored "v1" then no longer matches and the server answers with the full list.
    std::lock_guard l(server.m);
    server.etag = "\"v2\"";
    server.body = R"({"version":2,"domains":["c.example"],"ips":["10.0.0.0/8"]})";
  }
  r = attempt(url, front.port());
  EXPECT_EQ(r.text, "ok:1:1:0");
  EXPECT_EQ(snapshot(SHIPPED)->etag, "\"v2\"");

  // A list from the C interface has no ETag: the next refresh downloads in full.
  ASSERT_EQ(install_json(R"(["z.example"])"), "ok:1:0:0");
  // The server still has "v2", so sending that tag again would have brought a 304. The full counts
  // show that the install dropped it.
  r = attempt(url, front.port());
  EXPECT_EQ(r.text, "ok:1:1:0");
  EXPECT_THAT(front.requests()[3], ::testing::Not(HasSubstr("If-None-Match")));
}

TEST_F(Refresh, ChunkedBody) {
  ListServer server;
  FakeFront front;
  front.relay_port = server.port;
  // The fake front reads only the name form of CONNECT, so an address in the URL must be sent as
  // text too.
  auto r = attempt("http://127.0.0.1:" + std::to_string(server.port) + "/chunked", front.port());
  // The seven-byte chunks split the names, so both are found only if the pieces are joined without
  // loss.
  EXPECT_EQ(r.text, "ok:2:0:0");
}

TEST_F(Refresh, Failures) {
  const std::string list = R"(["a.example"])";
  // error is the expected start of the text; empty means the attempt succeeds with "not modified".
  // max_bytes covers the response as received: 5000 blanks before the list exceed 4096 although
  // the list itself is tiny.
  struct Case {
    std::string canned;
    std::uint8_t rep;
    std::uint64_t max_bytes;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 0, 2097152, "http 404"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", 0, 2097152, "parse: "},
      {"HTTP/1.1 200 OK\r\n\r\n[]", 0, 2097152, "no usable entries"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 0, 2097152, ""},  // success without a list
      {"garbage without an end of head", 0, 2097152, "no header terminator"},
      {"HTTP/1.1\r\n\r\n", 0, 2097152, "bad status line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nabc", 0, 2097152,
       "truncated chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnothex\r\n", 0, 2097152, "bad chunk size"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, ' ') + list, 0, 4096, "response over 4096 bytes"},
      {"", 2, 2097152, "socks refused: rep=2"},
  };
  for (const auto& c : cases) {
    // A new front for each row, so canned and rep are in place before its only client connects.
    FakeFront front;
    front.canned = c.canned;
    front.rep = c.rep;
    auto before = snapshot(SHIPPED);
    auto r = attempt("http://lists.example/list", front.port(), c.max_bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.canned;
      EXPECT_EQ(r.text, "not modified");
    } else {
      EXPECT_FALSE(r.ok) << c.canned;
      EXPECT_THAT(r.text, StartsWith(c.error)) << c.canned;
    }
    // Neither a failure nor a 304 may touch the installed list.
    EXPECT_EQ(snapshot(SHIPPED), before);
  }
}

TEST_F(Refresh, ExactlyMaxBytesIsAccepted) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string list = R"(["a.example"])";
  FakeFront front;
  // Head and body count together: 19 + 13 bytes leave 4064 blanks to reach 4096. Blanks after a
  // JSON value are allowed, so the list still parses.
  front.canned = head + list + std::string(4096 - head.size() - list.size(), ' ');
  ASSERT_EQ(front.canned.size(), 4096u);
  EXPECT_EQ(attempt("http://l.example/", front.port(), 4096).text, "ok:1:0:0");
}

TEST_F(Refresh, SocksFailures) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel chose this port and closing the socket frees it again, so a connect to it is
  // refused.
  std::uint16_t dead = ntohs(a.sin_port);
  ::close(s);
  EXPECT_THAT(attempt("http://l.example/", dead).text, StartsWith("socks connect: "));
  FakeFront front;
  // SOCKS5 gives the length of a name in one byte, so 255 is the longest that can be sent.
  EXPECT_EQ(attempt("http://" + std::string(256, 'h') + "/", front.port()).text, "host too long");
  EXPECT_EQ(attempt("https://l.example/", front.port()).text, "only http:// is fetched by the core (no TLS stack)");
  // The https url is refused before any connect, so only the attempt with the long host reached
  // the front.
  EXPECT_EQ(front.connections.load(), 1);
}

TEST_F(Refresh, TimeoutOfTheWholeExchange) {
  // A front that accepts and never answers the greeting; the clock passes 30 s.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  // Nothing calls accept(): the kernel completes connections from the listen queue, so the connect
  // succeeds and the wait for the greeting's answer hangs.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  RefreshSettings settings{"http://l.example/", 21600, 2097152, ntohs(a.sin_port)};
  // Spawned instead of run with block_on, since this thread has to move the clock while the
  // exchange is pending.
  auto fut = asio::co_spawn(rt.executor(), refresh_once(settings, clock), asio::use_future);
  // The timer must be waiting before the clock moves. An earlier advance would be lost, its
  // deadline would lie 30 s further on, and fut.get() would not return.
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(30));
  auto r = fut.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "timeout");
  ::close(s);
}

TEST_F(Refresh, TaskLogsFailuresAndEndsOnStop) {
  std::mutex m;
  std::vector<std::string> lines;
  sarn::log::set_max_level(sarn::log::Level::warn);
  // The sink is called from the task's thread and refers to m and lines, so it has to be removed
  // before this test returns.
  sarn::log::set_sink([&](sarn::log::Level, std::string_view target, std::string_view msg) {
    std::lock_guard l(m);
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  auto count = [&] {
    std::lock_guard l(m);
    return lines.size();
  };
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  // The flag is shared by the whole process, so it is cleared here for the first spawn to be able
  // to claim it.
  REFRESHING = false;
  // The https url fails while it is parsed, so every attempt fails without network use and port 1
  // is never contacted.
  RefreshSettings settings{"https://l.example/", 21600, 2097152, 1, core_running};
  ASSERT_TRUE(spawn_refresh_task(rt.executor(), settings, clock));
  EXPECT_FALSE(spawn_refresh_task(rt.executor(), settings, clock));  // one task at a time

  // Steps the clock one second at a time while the task sleeps; the number of seconds until `done`.
  auto step_until = [&](auto done, int max) {
    for (int s = 0; s <= max; ++s) {
      if (done()) return s;
      // Real time, only to keep a stuck task from hanging the test. Advancing while the task is
      // not asleep would make the counted seconds wrong.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (done()) return s;
      clock->advance(std::chrono::seconds(1));
    }
    // Lies below every lower bound checked afterwards, so running out of steps fails the test.
    return -1;
  };
  int first = step_until([&] { return count() >= 1; }, 11);
  EXPECT_GE(first, 2);
  EXPECT_LE(first, 11);
  // After one failure the wait is next_wait_secs(21600, 1) = 120; the extra second allows for the
  // step in which the line is noticed.
  int second = step_until([&] { return count() >= 2; }, 130);
  EXPECT_GE(second, 120);
  EXPECT_LE(second, 121);
  {
    std::lock_guard l(m);
    EXPECT_EQ(lines[0], "sarnsocket_core::blocklist [bl] refresh failed (1): only http:// is fetched by the core (no TLS stack)");
    EXPECT_EQ(lines[1], "sarnsocket_core::blocklist [bl] refresh failed (2): only http:// is fetched by the core (no TLS stack)");
  }
  // The core stops: the task notices within a second and clears REFRESHING.
  *core_running = false;
  int ended = step_until([&] { return !REFRESHING.load(); }, 3);
  EXPECT_GE(ended, 0);
  EXPECT_LE(ended, 1);
  sarn::log::set_sink(nullptr);
  sarn::log::set_max_level(sarn::log::Level::off);
}

}  // namespace
}  // namespace ss::blocklist
