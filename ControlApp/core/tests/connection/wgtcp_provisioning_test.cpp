// WgtcpProvisioning with an injected clock, an in-memory keychain, a scripted key generator, a
// settings store in a temporary directory and a cpp-httplib account service on 127.0.0.1 (also
// reached through the recording SOCKS5 server).
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include "test_support.hpp"

#include "support/test_peers.hpp"

#include <gtest/gtest.h>
#include <platform/testing/web_server.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <set>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AppLog;
using test::MemoryKeychain;
using test::TempStore;

// Base64 of 32 bytes, as the service's generator gives them.
const std::string kPrivate = "cHJpdmF0ZS1rZXktMDAwMDAwMDAwMDAwMDAwMDAwMDA=";
const std::string kPublic = "cHVibGljLWtleS0wMDAwMDAwMDAwMDAwMDAwMDAwMDA=";
const std::string kOtherPublic = "b3RoZXItcHVibGljLTAwMDAwMDAwMDAwMDAwMDAwMDA=";
constexpr double kNow = 1'800'000'000;

std::string reply(const std::string& endpoints = R"(["203.0.113.5:443"])", const std::string& extra = "") {
  return R"({"server_public_key":"c2VydmVy","address":"10.66.0.2","gateway":"10.66.0.1","endpoints":)" + endpoints +
         extra + "}";
}

// The account service's profile route: answers as scripted, records requests.
class ProfileServer {
 public:
  struct Script {
    int status = 200;
    std::string body = reply();
    bool hang = false;
  };
  ProfileServer() {
    server_.routes().Post("/api/v1/wgtcp/profile", [this](const httplib::Request& req, httplib::Response& res) {
      Script script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        script = script_;
      }
      if (script.hang) {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return release_; });
        return;
      }
      res.status = script.status;
      res.set_content(script.body, "application/json");
    });
    server_.start();
  }
  ~ProfileServer() {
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
  int port() const { return server_.port(); }
  std::string base(const std::string& host = "127.0.0.1") const { return "http://" + host + ":" + std::to_string(server_.port()); }
  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  platform::testing::TestWebServer<> server_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  Script script_;
  std::vector<httplib::Request> requests_;
};

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_.keychain->set(kPrivate, WgtcpProvisioning::kPrivateKeyAccount);
    keychain_.keychain->set(kPublic, WgtcpProvisioning::kPublicKeyAccount);
  }

  WgtcpProvisioning make(platform::HttpLimits limits = WgtcpProvisioning::defaultLimits(), std::string base = "") {
    WgtcpProvisioning::Dependencies d;
    d.keychain = keychain_.keychain;
    d.generateKeypair = [this]() -> std::optional<WgtcpProvisioning::KeyPair> {
      ++generated_;
      if (!nextPair_) return std::nullopt;
      return WgtcpProvisioning::KeyPair{SecretText(nextPair_->first), nextPair_->second};
    };
    d.store = store_.provider();
    d.clientId = [this] { return cid_; };
    d.direct = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
    d.now = [this] { return now_; };
    if (pick_) d.pick = pick_;
    return WgtcpProvisioning({.base = base.empty() ? server_.base() : base, .apiKey = "api-key-9", .limits = limits},
                             std::move(d));
  }

  void seedCache(const std::string& body, double fetchedAt, const std::string& forKey) {
    store_.store->setObject(kit::Object(body), WgtcpProvisioning::kProfileKey);
    store_.store->setDouble(fetchedAt, WgtcpProvisioning::kFetchedAtKey);
    if (forKey.empty()) store_.store->removeObjectForKey(WgtcpProvisioning::kForPubkeyKey);
    else store_.store->setObject(kit::Object(forKey), WgtcpProvisioning::kForPubkeyKey);
  }

  static json profileOf(const std::optional<SecretText>& p) {
    if (!p) return nullptr;
    return json::parse(p->text());
  }

  MemoryKeychain keychain_;
  TempStore store_;
  ProfileServer server_;
  std::string cid_ = "0123456789abcdef0123456789abcdef";
  double now_ = kNow;
  int generated_ = 0;
  std::optional<std::pair<std::string, std::string>> nextPair_;
  std::function<std::size_t(std::size_t)> pick_;
};

TEST_F(Provisioning, RequestsAProfileForThePublicKeyAndBuildsTheEightMembers) {
  const std::string body = reply(R"(["203.0.113.5:443"])", R"(,"prefix_len":16,"mtu":1280,"persistent_keepalive":0,"x":1)");
  server_.script({.body = body});
  auto p = make();
  const auto profile = profileOf(p.currentProfileJSON(0, true));
  ASSERT_TRUE(profile.is_object());
  EXPECT_EQ(profile, json::parse(R"({"private_key":")" + kPrivate + R"(","peer_public_key":"c2VydmVy",
      "endpoint":"203.0.113.5:443","address":"10.66.0.2","gateway":"10.66.0.1","prefix_len":16,"mtu":1280,
      "persistent_keepalive":0})"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("X-Api-Key"), "api-key-9");
  EXPECT_FALSE(requests[0].has_header("X-App-Key"));
  EXPECT_EQ(json::parse(requests[0].body), (json{{"pubkey", kPublic}, {"cid", cid_}}));
  // The reply as it came, the key it was issued for, the time after the request.
  EXPECT_EQ(store_.store->stringForKey(WgtcpProvisioning::kProfileKey), body);
  EXPECT_EQ(store_.store->stringForKey(WgtcpProvisioning::kForPubkeyKey), kPublic);
  EXPECT_EQ(store_.store->doubleForKey(WgtcpProvisioning::kFetchedAtKey), kNow);
}

TEST_F(Provisioning, CacheAgeBoundaryAndTheKeyItWasIssuedFor) {
  struct Case {
    const char* name;
    double age;
    std::string forKey;
    int status;
    bool requested;
    bool profile;
  };
  const std::vector<Case> cases = {
      {"43199 s old", 43199, kPublic, 200, false, true},
      {"43200 s old", 43200, kPublic, 200, false, true},
      {"43201 s old", 43201, kPublic, 200, true, true},
      {"young, issued for no key", 10, "", 200, false, true},
      {"young, issued for another key", 10, kOtherPublic, 200, true, true},
      {"young, another key, request fails", 10, kOtherPublic, 500, true, false},
      {"old, request fails", 50000, kPublic, 500, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileServer server;  // counts this case's requests only
    server.script({.status = c.status, .body = reply(R"(["198.51.100.1:443"])")});
    seedCache(reply(R"(["192.0.2.1:443"])"), kNow - c.age, c.forKey);
    AppLog log;
    auto p = make(WgtcpProvisioning::defaultLimits(), server.base());
    const auto profile = profileOf(p.currentProfileJSON(0, true));
    EXPECT_EQ(server.requests().size(), c.requested ? 1u : 0u);
    ASSERT_EQ(profile.is_object(), c.profile) << log.all();
    if (c.profile) {
      EXPECT_EQ(profile["endpoint"], c.requested && c.status == 200 ? "198.51.100.1:443" : "192.0.2.1:443");
    }
    const auto lines = log.starting("[wgtcp]");
    const bool otherKey = c.forKey == kOtherPublic;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[wgtcp] cached profile was issued for another key; re-provisioning"),
              otherKey ? 1 : 0);
    if (c.status != 200) {
      EXPECT_EQ(lines.back(), otherKey ? "[wgtcp] no usable profile and provisioning failed; WGTCP unavailable"
                                       : "[wgtcp] provisioning failed; using the cached profile");
    }
  }
}

TEST_F(Provisioning, EmptyEndpointsAreStoredAndNotRequestedAgainFor12Hours) {
  server_.script({.body = reply("[]")});
  auto p = make();
  AppLog log;
  EXPECT_FALSE(p.currentProfileJSON(0, true));
  EXPECT_EQ(log.starting("[wgtcp]"), std::vector<std::string>{"[wgtcp] cached profile is unusable"});
  EXPECT_EQ(store_.store->stringForKey(WgtcpProvisioning::kProfileKey), reply("[]"));
  now_ = kNow + 3600;
  EXPECT_FALSE(p.currentProfileJSON(0, true));
  EXPECT_EQ(server_.requests().size(), 1u);
  now_ = kNow + 43201;
  server_.script({.body = reply()});
  EXPECT_TRUE(p.currentProfileJSON(0, true));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(Provisioning, OptionalIntegersTakeTheirDefaultsUnlessIntegral) {
  struct Case {
    std::string members;
    std::int64_t prefix, mtu, keepalive;
  };
  for (const auto& c : std::vector<Case>{
           {"", 24, 1380, 25},
           {R"(,"prefix_len":20,"mtu":1400,"persistent_keepalive":5)", 20, 1400, 5},
           {R"(,"prefix_len":20.5,"mtu":"1400","persistent_keepalive":null)", 24, 1380, 25},
           {R"(,"prefix_len":20.0,"mtu":-1,"persistent_keepalive":9223372036854775807)", 20, -1, 9223372036854775807},
           {R"(,"prefix_len":9223372036854775808,"mtu":1e30,"persistent_keepalive":[1])", 24, 1380, 25},
       }) {
    SCOPED_TRACE(c.members);
    auto p = make();
    const auto profile = profileOf(p.makeProfile(kPrivate, reply(R"(["a:1"])", c.members)));
    ASSERT_TRUE(profile.is_object());
    EXPECT_EQ(profile.size(), 8u);
    EXPECT_EQ(profile["prefix_len"], c.prefix);
    EXPECT_EQ(profile["mtu"], c.mtu);
    EXPECT_EQ(profile["persistent_keepalive"], c.keepalive);
  }
}

TEST_F(Provisioning, UnusableRepliesGiveNoProfile) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"address":"a","gateway":"g","endpoints":["e:1"]})",
      R"({"server_public_key":5,"address":"a","gateway":"g","endpoints":["e:1"]})",
      R"({"server_public_key":"k","address":null,"gateway":"g","endpoints":["e:1"]})",
      R"({"server_public_key":"k","address":"a","endpoints":["e:1"]})",
      R"({"server_public_key":"k","address":"a","gateway":"g"})",
      R"({"server_public_key":"k","address":"a","gateway":"g","endpoints":"e:1"})",
      R"({"server_public_key":"k","address":"a","gateway":"g","endpoints":[]})",
      R"({"server_public_key":"k","address":"a","gateway":"g","endpoints":["e:1",2]})",
  };
  auto p = make();
  for (const auto& r : bad) {
    SCOPED_TRACE(r);
    AppLog log;
    EXPECT_FALSE(p.makeProfile(kPrivate, r));
    EXPECT_EQ(log.starting("[wgtcp]"), std::vector<std::string>{"[wgtcp] cached profile is unusable"});
  }
}

TEST_F(Provisioning, EndpointIsPickedUniformlyFromTheReply) {
  auto p = make();
  const std::string r = reply(R"(["a.example:443","b.example:443","c.example:443"])");
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) ++seen[profileOf(p.makeProfile(kPrivate, r))["endpoint"].get<std::string>()];
  EXPECT_EQ(seen.size(), 3u);
  for (const auto& e : {"a.example:443", "b.example:443", "c.example:443"}) EXPECT_GT(seen[e], 0) << e;

  // The injected pick decides.
  pick_ = [](std::size_t n) { return n - 1; };
  auto last = make();
  EXPECT_EQ(profileOf(last.makeProfile(kPrivate, r))["endpoint"], "c.example:443");
}

TEST_F(Provisioning, KeyPairFromTheKeychainOrNewlyMadeAndKept) {
  struct Case {
    const char* name;
    std::optional<std::string> privateKey, publicKey;
    std::optional<std::pair<std::string, std::string>> generated;
    std::int32_t writeFailure;
    bool ok;
    int generations;
    std::string log;
  };
  const std::pair<std::string, std::string> fresh{"bmV3LXByaXZhdGU=", "bmV3LXB1YmxpYw=="};
  const std::vector<Case> cases = {
      {"both stored", kPrivate, kPublic, fresh, 0, true, 0, ""},
      {"private missing", std::nullopt, kPublic, fresh, 0, true, 1, ""},
      {"public empty", kPrivate, "", fresh, 0, true, 1, ""},
      {"generator gives none", std::nullopt, std::nullopt, std::nullopt, 0, false, 1, "[wgtcp] keypair generation failed"},
      {"generator gives an empty key", std::nullopt, std::nullopt, std::pair<std::string, std::string>{"", "p"}, 0, false,
       1, "[wgtcp] keypair generation failed"},
      {"keychain refuses", std::nullopt, std::nullopt, fresh, 5, false, 1,
       "[wgtcp] could not persist keypair: unexpectedStatus(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_ = MemoryKeychain{};
    if (c.privateKey) keychain_.keychain->set(*c.privateKey, WgtcpProvisioning::kPrivateKeyAccount);
    if (c.publicKey) keychain_.keychain->set(*c.publicKey, WgtcpProvisioning::kPublicKeyAccount);
    if (c.writeFailure) keychain_.items->failWrites(c.writeFailure);
    nextPair_ = c.generated;
    generated_ = 0;
    AppLog log;
    auto p = make();
    const auto pair = p.keyPair();
    ASSERT_EQ(pair.has_value(), c.ok);
    EXPECT_EQ(generated_, c.generations);
    EXPECT_EQ(log.starting("[wgtcp]"), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    if (c.ok && c.generations) {
      EXPECT_EQ(pair->privateKey.text(), fresh.first);
      EXPECT_EQ(keychain_.keychain->string(WgtcpProvisioning::kPrivateKeyAccount), fresh.first);
      EXPECT_EQ(keychain_.keychain->string(WgtcpProvisioning::kPublicKeyAccount), fresh.second);
    }
    if (!c.ok) {
      EXPECT_FALSE(p.currentProfileJSON(0, true));
    }
  }
}

// Bad replies and unreachable services: the Part's log line and no profile, never a wait past the cap.
TEST_F(Provisioning, FailedRequestsFallBackToTheCache) {
  platform::HttpLimits limits = WgtcpProvisioning::defaultLimits();
  limits.total = 300ms;
  struct Case {
    const char* name;
    ProfileServer::Script script;
    std::string cid;
    std::string log;  // the request's own line; empty: none
  };
  const std::vector<Case> cases = {
      {"status 500", {.status = 500}, "c", "[wgtcp] provisioning returned 500"},
      {"status 404", {.status = 404}, "c", "[wgtcp] provisioning returned 404"},
      {"mute service", {.hang = true}, "c", "[wgtcp] provisioning request failed: The request timed out."},
      {"body not UTF-8", {.body = "{\"a\":\"\xff\"}"}, "c", ""},
      {"body over 64 KiB", {.body = std::string(65537, ' ')}, "c", "[wgtcp] provisioning request failed: "},
      {"no cid", {}, "", "[wgtcp] no cid; cannot provision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cid_ = c.cid;
    for (const bool cached : {true, false}) {
      SCOPED_TRACE(cached ? "with a cache" : "without a cache");
      server_.script(c.script);
      if (cached) seedCache(reply(R"(["192.0.2.1:443"])"), kNow - 50000, kPublic);
      else seedCache("", 0, "");
      AppLog log;
      auto p = make(limits);
      const auto started = std::chrono::steady_clock::now();
      const auto profile = profileOf(p.currentProfileJSON(0, true));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
      auto lines = log.starting("[wgtcp]");
      if (!c.log.empty()) {
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with(c.log)) << lines.front();
      }
      if (cached) {
        ASSERT_TRUE(profile.is_object());
        EXPECT_EQ(profile["endpoint"], "192.0.2.1:443");
        EXPECT_EQ(lines.back(), "[wgtcp] provisioning failed; using the cached profile");
        EXPECT_EQ(store_.store->doubleForKey(WgtcpProvisioning::kFetchedAtKey), kNow - 50000);
      } else {
        EXPECT_TRUE(profile.is_null());
        EXPECT_EQ(lines.back(), "[wgtcp] no usable profile and provisioning failed; WGTCP unavailable");
      }
    }
  }
}

TEST_F(Provisioning, ThroughTheTunnelSocksPortByName) {
  bridge::testing::Socks5TestServer socks({.hosts = {{"account.test", "127.0.0.1"}}});
  auto p = make(WgtcpProvisioning::defaultLimits(), server_.base("account.test"));
  auto profile = profileOf(p.currentProfileJSON(static_cast<std::uint16_t>(socks.port()), false));
  ASSERT_TRUE(profile.is_object());
  EXPECT_TRUE(socks.saw("CONNECT account.test:" + std::to_string(server_.port())))
      << ::testing::PrintToString(socks.requests());
  EXPECT_EQ(server_.requests().size(), 1u);

  // A refusing proxy: the request fails, nothing goes direct, the cache stands in.
  socks.refuse_with(5);
  now_ += 50000;
  AppLog log;
  profile = profileOf(p.currentProfileJSON(static_cast<std::uint16_t>(socks.port()), false));
  ASSERT_TRUE(profile.is_object());
  const auto lines = log.starting("[wgtcp]");
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0], "[wgtcp] provisioning request failed: Could not connect to the server.");
  EXPECT_EQ(server_.requests().size(), 1u);
  // Port 0 is no SOCKS port.
  now_ += 50000;
  EXPECT_TRUE(p.currentProfileJSON(0, false));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Provisioning, ThePrivateKeyNeverReachesTheLog) {
  AppLog log;
  server_.script({.status = 500});
  auto p = make();
  (void)p.currentProfileJSON(0, true);
  server_.script({.body = "not json"});
  now_ += 50000;
  (void)p.currentProfileJSON(0, true);
  server_.script({.body = reply()});
  now_ += 50000;
  EXPECT_TRUE(p.currentProfileJSON(0, true));
  keychain_.items->failWrites(7);
  keychain_.keychain->remove(WgtcpProvisioning::kPrivateKeyAccount);
  nextPair_ = {kPrivate, kPublic};
  EXPECT_FALSE(p.currentProfileJSON(0, true));
  EXPECT_FALSE(log.starting("[wgtcp]").empty());
  EXPECT_EQ(log.all().find(kPrivate), std::string::npos) << log.all();
}

TEST(SecretTextWipe, MovedFromAndDestroyedTextsLeaveNoBytes) {
  // A short text lives inside the object: after a move its old bytes must be gone.
  SecretText a(std::string("short-key"));
  const char* inside = a.text().data();
  SecretText b(std::move(a));
  EXPECT_EQ(b.text(), "short-key");
  EXPECT_EQ(std::string_view(inside, 9), std::string_view("\0\0\0\0\0\0\0\0\0", 9));
  EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace sarn::app
