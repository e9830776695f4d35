// The exit's address echo with the project's own HTTP client (libcurl) over real TLS, trusting a
// throw-away authority, the name resolved to loopback.
#include "exitsim/echo.hpp"

#include <platform/http_session.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/test_certificates.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sarn::exitsim {
namespace {

// Runs an EchoServer and calls it over HTTPS, checking the address it reports, the method it
// refuses, that it survives a caller without TLS, and the errors for unusable certificate files.
// The constructor makes the certificates; serve() starts a server with them on port 0, and fetch()
// asks that server for the port it really got. Each test starts its own servers, so the answered()
// counts begin afresh.
class Echo : public ::testing::Test {
 protected:
  Echo() : certs(platform::testing::TestCertificates::make(dir.path(), {"echo.test"})) {}

  std::unique_ptr<EchoServer> serve(const std::string& address) {
    return std::make_unique<EchoServer>(EchoOptions{address, 0, certs.certFile, certs.keyFile});
  }
  platform::HttpResult fetch(const EchoServer& echo, const std::string& method = "GET") {
    const auto port = std::to_string(echo.port());
    const auto session = platform::HttpSession::direct().withTestHooks(
        {.caFile = certs.caFile, .nameMap = {"echo.test:" + port + ":127.0.0.1"}});
    platform::HttpRequest request;
    request.method = method;
    request.url = "https://echo.test:" + port + "/";
    return session.perform(request);
  }

  // Must stay declared before certs: members are initialised in declaration order, and certs is
  // built from dir.path().
  platform::testing::TempDir dir{"sarn-echo"};
  platform::testing::TestCertificates certs;
};

TEST_F(Echo, AnswersTheCallersAddress) {
  // Bound to every address of both families, the caller from 127.0.0.1 arrives as ::ffff:127.0.0.1.
  for (const std::string bind : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(bind);
    auto echo = serve(bind);
    const auto result = fetch(*echo);
    ASSERT_TRUE(result.ok()) << result.error->description;
    EXPECT_EQ(result.response->status, 200);
    EXPECT_EQ(result.response->body, "127.0.0.1\n");
    EXPECT_EQ(result.response->header("Content-Type"), "text/plain");
    EXPECT_EQ(echo->answered(), 1u);
  }
}

TEST_F(Echo, OnlyGetIsAnswered) {
  auto echo = serve("127.0.0.1");
  const auto result = fetch(*echo, "POST");
  ASSERT_TRUE(result.ok()) << result.error->description;
  EXPECT_EQ(result.response->status, 405);
  EXPECT_EQ(result.response->body, "");
  EXPECT_EQ(echo->answered(), 0u);
}

TEST_F(Echo, APlainTextCallerDoesNotStopIt) {
  auto echo = serve("127.0.0.1");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(echo->port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  constexpr char kPlain[] = "GET / HTTP/1.1\r\nHost: echo.test\r\n\r\n";
  // One byte less than the array, so that the string's closing NUL is not sent.
  ASSERT_EQ(::write(fd, kPlain, sizeof kPlain - 1), static_cast<ssize_t>(sizeof kPlain - 1));
  char buf[256];
  // The handshake fails and the connection closes; whatever alert came first, no answer follows.
  ssize_t got = 0;
  // Ends on 0 (closed) as well as on -1 (such as a reset), since either may follow a failed
  // handshake.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += n;
  ::close(fd);
  // A plain TLS alert record takes 7 bytes, 5 of header and 2 of alert, well below this bound.
  EXPECT_LT(got, 64);
  const auto result = fetch(*echo);
  ASSERT_TRUE(result.ok()) << result.error->description;
  EXPECT_EQ(result.response->body, "127.0.0.1\n");
}

TEST_F(Echo, ACertificateThatDoesNotLoadIsAnError) {
  EXPECT_THROW(EchoServer(EchoOptions{"127.0.0.1", 0, dir.path() / "missing.pem", certs.keyFile}), std::runtime_error);
  // Both paths exist here, but the authority's file is given where the key belongs.
  EXPECT_THROW(EchoServer(EchoOptions{"127.0.0.1", 0, certs.certFile, certs.caFile}), std::runtime_error);
}

}  // namespace
}  // namespace sarn::exitsim
