// The local scoring service over real sockets: its default answers, scripted replies and routes
// through the project's HTTP client over https, and the program against curl.
#include "scoring_service/scoring_service.hpp"

#include <platform/http_session.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/test_certificates.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace sarn::scoring {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::HttpRequest;
using platform::HttpSession;
using platform::testing::ChildProcess;
using platform::testing::TempDir;
using platform::testing::TestCertificates;

// Gives each test its own HTTPS service and a client that trusts its certificate authority. The
// certificates come first because both sides need them, and the service comes before the session
// because the name map contains the port it was given.
class HttpsService : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = TestCertificates::make(dir_.path(), {"score.test"});
    Options o;
    o.tls = Options::Tls{certs_.certFile, certs_.keyFile};
    o.verdicts["bad.example"] = {{"verdict", "blocked"}, {"score", 95}, {"label", "Malware"}};
    // Has a service but no score, to show that the default score is not filled in.
    o.verdicts["svc.example"] = {{"verdict", "clear"}, {"service", "Mail"}};
    o.ttlSecs = 120;
    o.feedDate = "feed-3";
    service_.emplace(o);
    // Sends score.test to the loopback address, so the certificate's name is checked without any
    // DNS entry.
    session_.emplace(HttpSession::direct().withTestHooks(
        {.caFile = certs_.caFile, .nameMap = {"score.test:" + std::to_string(service_->port()) + ":127.0.0.1"}}));
  }
  HttpRequest post(std::string_view path, std::string body) const {
    HttpRequest r;
    r.method = "POST";
    r.url = service_->base("score.test") + std::string(path);
    r.headers = {{"Content-Type", "application/json"}, {"X-App-Key", "key-1"}};
    r.body = std::move(body);
    // Short limits make a service that never answers fail the test instead of hanging it.
    r.limits.idle = 2s;
    r.limits.total = 5s;
    return r;
  }

  TempDir dir_{"sarn-scoring-service"};
  TestCertificates certs_;
  std::optional<ScoringService> service_;
  std::optional<HttpSession> session_;
};

TEST_F(HttpsService, AnswersScoreAndScanRequestsFromItsVerdicts) {
  const std::string body =
      R"({"cid":"c","hosts":[{"host":"bad.example","ports":[443]},{"host":"203.0.113.7","ports":[80],"ips":["203.0.113.7"]},{"host":"svc.example","ports":[]},{"nohost":1}]})";
  auto r = session_->perform(post(kScorePath, body));
  ASSERT_TRUE(r.ok()) << r.error->description;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(json::parse(r.response->body), json::parse(R"({"feed_date":"feed-3","ttl_secs":120,"scores":[
      {"host":"bad.example","verdict":"blocked","score":95,"label":"Malware"},
      {"host":"203.0.113.7","verdict":"clear","score":0},
      {"host":"svc.example","verdict":"clear","service":"Mail"}]})"));

  r = session_->perform(post(kScanPath, body));
  ASSERT_TRUE(r.ok()) << r.error->description;
  const json report = json::parse(r.response->body);
  // Only svc.example has a service, so known is 1, and the other two hosts are unknown even though
  // one of them is flagged.
  EXPECT_EQ(report["summary"], json::parse(R"({"total":3,"flagged":1,"suspicious":0,"known":1,"unknown":2})"));
  // No addresses are configured for this host, so those from the request come back.
  EXPECT_EQ(report["items"][1]["ips"], json::array({"203.0.113.7"}));
  EXPECT_FALSE(report["items"][0].contains("score"));

  // Every request is recorded whole.
  ASSERT_TRUE(service_->waitRequests(2, 1s));
  const auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kScorePath);
  EXPECT_EQ(seen[0].body, body);
  // Sent as "X-App-Key": the lookup ignores case.
  EXPECT_EQ(seen[0].header("x-app-key"), "key-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].remoteAddress, "127.0.0.1");
  EXPECT_EQ(service_->count(kScanPath), 1u);

  // What it cannot read, or does not serve.
  r = session_->perform(post(kScorePath, "{not json"));
  // ok() tells that an answer arrived, whatever its status, so it holds for the 400 here and the
  // 404 below.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 400);
  HttpRequest get;
  get.url = service_->base("score.test") + "/nothing/here?x=1";
  r = session_->perform(get);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 404);
  // A request without a route is recorded as well, with its query parsed.
  EXPECT_EQ(service_->requests().back().query.count("x"), 1u);
}

TEST_F(HttpsService, ScriptedRepliesComeFirstInOrderAndRoutesExtendIt) {
  // Two replies are queued for three requests, so the third shows the normal answer returning.
  service_->script(std::string(kScorePath), Reply{503, "busy", "text/plain", {{"Retry-After", "5"}}});
  service_->script(std::string(kScorePath), Reply::json(json{{"scores", json::array()}}, 200));
  const std::string body = R"({"hosts":[{"host":"bad.example"}]})";
  auto r = session_->perform(post(kScorePath, body));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 503);
  EXPECT_EQ(r.response->header("retry-after"), "5");
  r = session_->perform(post(kScorePath, body));
  // Compared as exact text: a scripted reply gets no ttl_secs or feed_date added.
  EXPECT_EQ(r.response->body, R"({"scores":[]})");
  r = session_->perform(post(kScorePath, body));
  EXPECT_EQ(json::parse(r.response->body)["scores"][0]["verdict"], "blocked");  // the verdicts again

  // A prefix route with an exact route beside it, for endpoints added later.
  service_->route("GET", "/sarnshield/v1/profiles/", [](const RecordedRequest& req) {
    return Reply{200, "body of " + req.path.substr(std::string("/sarnshield/v1/profiles/").size()), "text/plain"};
  }, true);
  // Also matches the prefix above, so the 304 below proves that the exact route wins.
  service_->route("GET", "/sarnshield/v1/profiles/geo", [](const RecordedRequest&) { return Reply{304, ""}; });
  HttpRequest get;
  // The path is decoded before routing, so the handler sees a space in place of %20.
  get.url = service_->base("score.test") + "/sarnshield/v1/profiles/ads%20list";
  r = session_->perform(get);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->body, "body of ads list");
  get.url = service_->base("score.test") + "/sarnshield/v1/profiles/geo";
  EXPECT_EQ(session_->perform(get).response->status, 304);
}

// Default options have no certificates, which selects the plain server; the URL is built from the
// port the service reports.
TEST(ScoringServiceHttp, ServesPlainHttpWithoutCertificates) {
  ScoringService service;
  EXPECT_FALSE(service.https());
  HttpRequest r;
  r.method = "POST";
  r.url = service.base() + std::string(kScorePath);
  r.body = R"({"hosts":[{"host":"a.example"}]})";
  const auto result = HttpSession::direct().perform(r);
  ASSERT_TRUE(result.ok()) << result.error->description;
  EXPECT_EQ(json::parse(result.response->body)["scores"][0]["host"], "a.example");
}

// The program, started as a process and asked by curl.
TEST(ScoringServiceProgram, ServesCurlOverHttpsUntilTerminated) {
  TempDir dir("sarn-scoring-program");
  ChildProcess program({SARN_SCORING_SERVICE, "--https", "score.test", "--cert-dir", dir.path().string(), "--verdict",
                        "bad.example=blocked", "--ttl", "60"});
  // Read in the order serve() prints them: the certificate authority's file before the service
  // starts, the address once it is listening.
  const auto ca = program.waitForLine("", 10s);
  const auto listening = program.waitForLine("", 10s);
  ASSERT_TRUE(ca && listening) << "the program did not start: " << program.errorOutput();
  ASSERT_EQ(ca->rfind("ca ", 0), 0u) << *ca;
  ASSERT_EQ(listening->rfind("listening 127.0.0.1:", 0), 0u) << *listening;
  const std::string port = listening->substr(listening->rfind(':') + 1);

  const std::string body = R"({"hosts":[{"host":"bad.example"}]})";
  // --resolve ties the certificate's name to the loopback address and --cacert trusts the
  // authority just printed, so curl checks the certificate in full. --noproxy keeps proxy settings
  // in the environment from diverting the request.
  const std::string command = "curl -sS --max-time 10 --noproxy '*' --cacert '" + ca->substr(3) + "' --resolve score.test:" +
                              port + ":127.0.0.1 -H 'Content-Type: application/json' --data '" + body +
                              "' https://score.test:" + port + std::string(kScorePath);
  FILE* curl = ::popen(command.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string reply;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, curl)) reply.append(buf, n);
  // Zero shows that the connection and the certificate check succeeded. Curl exits with zero on an
  // HTTP error status too, so the reply itself is examined next.
  EXPECT_EQ(::pclose(curl), 0);
  // Parsed without exceptions, so a bad reply is shown in the failure message.
  const json j = json::parse(reply, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << reply;
  EXPECT_EQ(j["scores"][0]["verdict"], "blocked");
  EXPECT_EQ(j["ttl_secs"], 60);
  // Method and path only: the body never reaches the log.
  EXPECT_EQ(program.waitForLine("", 10s), "POST " + std::string(kScorePath));

  // The signal is taken by sigwait in serve(), which shuts down in order and returns 0; a process
  // killed by the signal would not exit that way.
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace sarn::scoring
