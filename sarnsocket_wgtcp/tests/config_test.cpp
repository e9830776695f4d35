/*
 * Checks how a tunnel configuration is read from JSON text and TOML files, which defaults it
 * takes, and which error text each fault gives. Reading and validation are separate steps for
 * JSON: from_json() judges syntax, types and required fields, and validate_public() then judges
 * keys, endpoint, ranges and address families. Config::load() does both for a file. The helpers
 * build a valid object, vary one part of it and return the error text, so most cases are rows in a
 * table.
 */
#include "wgtcp/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace wgtcp;

namespace {

// Each key is 44 base64 characters, which stand for 32 bytes, the length that validation asks for.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// `extra` is placed just before the closing brace, so it must begin with a comma. Fields that have
// defaults are left out.
std::string minimal(const std::string& extra = "", const std::string& address = "10.66.0.2",
                    const std::string& gateway = "10.66.0.1") {
  return R"({"private_key":")" + kPriv + R"(","peer_public_key":")" + kPub +
         R"(","endpoint":"server.example:443","address":")" + address + R"(","gateway":")" + gateway + "\"" + extra +
         "}";
}

// A failed read is recorded without stopping the test, and the default Config returned then lets
// the later checks run.
Config read_ok(const std::string& text) {
  auto c = Config::from_json(text);
  EXPECT_TRUE(c.ok()) << text << "\n" << (c.ok() ? "" : c.error().full());
  return c.ok() ? *c : Config{};
}

// The empty string means that the text was accepted, which has already been recorded as a failure.
std::string read_err(const std::string& text) {
  auto c = Config::from_json(text);
  EXPECT_FALSE(c.ok()) << text;
  return c.ok() ? "" : c.error().full();
}

// The text has to be readable, so a fault of syntax or type fails here and is not mistaken for a
// validation error. Empty means valid.
std::string validate_err(const std::string& text) {
  auto c = Config::from_json(text);
  EXPECT_TRUE(c.ok()) << text << (c.ok() ? "" : c.error().full());
  if (!c.ok()) return "";
  auto v = c->validate_public();
  return v.ok() ? "" : v.error().full();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id and the object's address keep directories apart between processes and between
    // objects alive at the same time.
    path = std::filesystem::temp_directory_path() / ("wgcfg-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = path / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // load() opens the file.
    std::ofstream(p) << text;
    return p;
  }
};

}  // namespace

TEST(Config, MinimalObjectTakesDefaults) {
  auto c = read_ok(minimal());
  EXPECT_EQ(c.private_key, kPriv);
  EXPECT_EQ(c.peer_public_key, kPub);
  EXPECT_FALSE(c.preshared_key.has_value());
  EXPECT_EQ(c.endpoint, "server.example:443");
  EXPECT_EQ(c.address.to_string(), "10.66.0.2");
  EXPECT_EQ(c.gateway.to_string(), "10.66.0.1");
  EXPECT_EQ(c.prefix_len, 24);
  EXPECT_EQ(c.socks_listen, "127.0.0.1:1080");
  EXPECT_EQ(default_socks_listen().size(), 14u);
  EXPECT_EQ(c.mtu, 1380u);
  EXPECT_EQ(c.persistent_keepalive, 25);
  EXPECT_TRUE(c.validate_public().ok());
  // A missing key is a success that holds no value, not an error.
  auto psk = c.preshared_key_bytes();
  ASSERT_TRUE(psk.ok());
  EXPECT_FALSE(psk->has_value());
}

TEST(Config, ExtraKeysAreSkipped) {
  auto plain = read_ok(minimal(R"(,"mtu":1400)"));
  // The ignored values cover nested objects, arrays, literals, an exponent and escapes. The nested
  // private_key must not be taken for the real one, "MTU" must not match mtu, and the repeated "x"
  // is no duplicate error because the key is unknown.
  auto extra = read_ok(minimal(
      R"(,"mtu":1400,"x":{"private_key":1,"a":[1,2,{"b":null}]},"y":[true,false,null,-1.5e3,"s\u00e9\ud83d\ude00"],"MTU":"no","x":3)"));
  EXPECT_EQ(extra.mtu, plain.mtu);
  EXPECT_EQ(extra.private_key, plain.private_key);
  EXPECT_EQ(extra.address, plain.address);
  EXPECT_EQ(extra.socks_listen, plain.socks_listen);
}

TEST(Config, ReaderErrors) {
  struct Case {
    std::string text;
    // Messages end with a position, so just their beginning is compared and the position is looked
    // for separately.
    std::string prefix;
  };
  // Several rows have more than one fault and so fix the order: the second lacks both endpoint and
  // gateway but names endpoint, and a wrong type is reported before fields that are missing.
  // Repeating mtu with the same value is still an error. The integers lie just outside their
  // types, such as 256 for u8 and 65536 for u16.
  std::vector<Case> cases = {
      {minimal(R"(,"mtu":1400,"mtu":1400)"), "duplicate field `mtu`"},
      {R"({"private_key":"a","peer_public_key":"b","address":"10.0.0.1"})", "missing field `endpoint`"},
      {R"({"peer_public_key":"b"})", "missing field `private_key`"},
      {minimal(R"(,"prefix_len":256)"), "invalid value: integer `256`, expected u8"},
      {minimal(R"(,"prefix_len":-1)"), "invalid value: integer `-1`, expected u8"},
      {minimal(R"(,"persistent_keepalive":65536)"), "invalid value: integer `65536`, expected u16"},
      {minimal(R"(,"mtu":"1380")"), "invalid type: string \"1380\", expected u64"},
      {minimal(R"(,"mtu":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {minimal(R"(,"socks_listen":1080)"), "invalid type: integer `1080`, expected a string"},
      {minimal(R"(,"preshared_key":7)"), "invalid type: integer, expected a string"},
      {minimal("", "10.66.0.256"), "invalid IP address syntax"},
      {minimal("", "[::1]"), "invalid IP address syntax"},
      {minimal("", "fe80::1%eth0"), "invalid IP address syntax"},
      {R"({"private_key":true})", "invalid type: boolean, expected a string"},
      {R"({"address":5})", "invalid type: integer `5`, expected IP address"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
      {"42", "invalid type: integer `42`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
      {"", "EOF while parsing a value"},
      {"{", "EOF while parsing an object"},
      {minimal() + "x", "trailing characters"},
      {R"({"a" 1})", "expected `:`"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"({"a":[1 2]})", "expected `,` or `]`"},
      {R"({"a":tru})", "expected value"},
      {R"({"a":"\q"})", "invalid escape"},
      {R"({"a":01})", "invalid number"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string e = read_err(c.text);
    EXPECT_EQ(e.substr(0, c.prefix.size()), c.prefix) << c.text;
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  }
}

TEST(Config, PositionsCountLinesAndColumns) {
  // Lines and columns count from 1: on the second line, column 10 is the opening quote of "x",
  // after two spaces, the quoted key, the colon and a space.
  std::string e = read_err("{\n  \"mtu\": \"x\"\n}");
  EXPECT_NE(e.find("at line 2 column 10"), std::string::npos) << e;
}

TEST(Config, SecretValuesNeverEchoed) {
  // Messages for other fields quote the wrong value, but for the key fields they must name just
  // its type.
  std::string e = read_err(R"({"private_key":123456789})");
  EXPECT_EQ(e.find("123456789"), std::string::npos) << e;
  e = read_err(R"({"preshared_key":987654321})");
  EXPECT_EQ(e.find("987654321"), std::string::npos) << e;
  // A wrong key's validation error names the field and the decoded length only.
  auto c = read_ok(minimal(R"(,"preshared_key":"c2VjcmV0LXNlY3JldA==")"));
  // The key is readable base64 of the wrong length: 20 characters with two of padding make 13
  // bytes.
  auto v = c.validate_public();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().full(), "preshared_key: key must be 32 bytes, got 13");
}

TEST(Config, PresharedKeyNullEmptyAndPresent) {
  // An explicit null counts as an absent key, so validation passes.
  auto null_psk = read_ok(minimal(R"(,"preshared_key":null)"));
  EXPECT_FALSE(null_psk.preshared_key.has_value());
  EXPECT_TRUE(null_psk.validate_public().ok());
  auto empty = read_ok(minimal(R"(,"preshared_key":"")"));
  ASSERT_TRUE(empty.preshared_key.has_value());
  auto v = empty.validate_public();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().short_text(), "preshared_key");
  EXPECT_EQ(v.error().full(), "preshared_key: key must be 32 bytes, got 0");
  // The value that validation has just refused gives no key and no error here, so a caller that
  // skips validate_public() would not notice it.
  auto bytes = empty.preshared_key_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_FALSE(bytes->has_value());
  auto real = read_ok(minimal(R"(,"preshared_key":")" + kPub + "\""));
  EXPECT_TRUE(real.validate_public().ok());
  auto rb = real.preshared_key_bytes();
  ASSERT_TRUE(rb.ok() && rb->has_value());
  // Decoding and encoding again must give back the same text.
  EXPECT_EQ(wg::key_to_base64(**rb), kPub);
}

TEST(Config, ValidationTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  std::string v6 = "fd00::2", gw6 = "fd00::1";
  // Limits are tried on both sides, such as prefix 32 and 33 for IPv4 or 128 and 129 for IPv6. The
  // lowest mtu depends on the family, 576 or 1280. In the mixed-family row the gateway is written
  // fd00:0:0::1 but reported as fd00::1, so the message prints the parsed address and not the
  // input.
  std::vector<Case> cases = {
      {minimal(R"(,"prefix_len":33)"), "prefix_len 33 must be <= 32 for IPv4"},
      {minimal(R"(,"prefix_len":32)"), ""},
      {minimal(R"(,"prefix_len":0)"), ""},
      {minimal(R"(,"prefix_len":128)", v6, gw6), ""},
      {minimal(R"(,"prefix_len":129)", v6, gw6), "prefix_len 129 must be <= 128 for IPv6"},
      {minimal(R"(,"mtu":575)"), "mtu 575 out of range (576..65535)"},
      {minimal(R"(,"mtu":576)"), ""},
      {minimal(R"(,"mtu":65535)"), ""},
      {minimal(R"(,"mtu":65536)"), "mtu 65536 out of range (576..65535)"},
      {minimal(R"(,"mtu":1279)", v6, gw6), "mtu 1279 out of range (1280..65535)"},
      {minimal(R"(,"mtu":1280)", v6, gw6), ""},
      {minimal("", "10.66.0.2", "fd00:0:0::1"), "address 10.66.0.2 and gateway fd00::1 must be the same address family"},
      {minimal(R"(,"persistent_keepalive":0)"), ""},
      {minimal(R"(,"persistent_keepalive":65535)"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_err(c.text), c.error) << c.text;
}

TEST(Config, EndpointOnlyNeedsAColon) {
  // Builds the whole object itself because minimal() has a fixed endpoint.
  auto with = [](const std::string& ep) {
    return R"({"private_key":")" + kPriv + R"(","peer_public_key":")" + kPub + R"(","endpoint":")" + ep +
           R"(","address":"10.0.0.2","gateway":"10.0.0.1"})";
  };
  EXPECT_EQ(validate_err(with("host")), "endpoint must be host:port (the server's TCP carrier port)");
  // The check looks for a colon and nothing more, so an empty port passes here, and so does a bare
  // IPv6 address below.
  EXPECT_EQ(validate_err(with("host:")), "");
  EXPECT_EQ(validate_err(with("[::1]:443")), "");
  EXPECT_EQ(validate_err(with("::1")), "");
}

TEST(Config, FirstFailingCheckWins) {
  // Bad key and bad endpoint: only the key.
  std::string bad_key_and_endpoint =
      R"({"private_key":"nope","peer_public_key":")" + kPub +
      R"(","endpoint":"hostonly","address":"10.0.0.2","gateway":"10.0.0.1"})";
  // Four base64 characters decode to 3 bytes, so the complaint is about length. The bad endpoint
  // is not mentioned because keys are checked first.
  EXPECT_EQ(validate_err(bad_key_and_endpoint), "private_key: key must be 32 bytes, got 3");
  // Bad endpoint and mixed families: only the endpoint.
  std::string bad_endpoint_and_family =
      R"({"private_key":")" + kPriv + R"(","peer_public_key":")" + kPub +
      R"(","endpoint":"hostonly","address":"10.0.0.2","gateway":"fd00::1"})";
  // The endpoint check runs before the comparison of address families.
  EXPECT_EQ(validate_err(bad_endpoint_and_family), "endpoint must be host:port (the server's TCP carrier port)");
  std::string bad_peer = R"({"private_key":")" + kPriv +
                         R"(","peer_public_key":"","endpoint":"h:1","address":"10.0.0.2","gateway":"10.0.0.1"})";
  auto c = Config::from_json(bad_peer);
  ASSERT_TRUE(c.ok());
  auto v = c->validate_public();
  ASSERT_FALSE(v.ok());
  // The short text names just the field; the detail about the key lies deeper in the error.
  EXPECT_EQ(v.error().short_text(), "peer_public_key");
}

TEST(Config, ArrayForm) {
  // Holds the first five of ten elements in field order, with null for the preshared key, and ends
  // in a comma so that more can follow.
  std::string head = "[\"" + kPriv + "\",\"" + kPub + "\",null,\"h:1\",\"10.0.0.2\",";
  // Seven elements reach as far as the gateway, the last field without a default, so the remaining
  // three may be left out.
  auto seven = read_ok(head + "16,\"10.0.0.1\"]");
  EXPECT_EQ(seven.prefix_len, 16);
  EXPECT_EQ(seven.socks_listen, "127.0.0.1:1080");
  EXPECT_EQ(seven.mtu, 1380u);
  EXPECT_EQ(seven.persistent_keepalive, 25);
  EXPECT_FALSE(seven.preshared_key.has_value());
  auto ten = read_ok(head + "16,\"10.0.0.1\",\"127.0.0.1:9\",1400,0]");
  EXPECT_EQ(ten.mtu, 1400u);
  EXPECT_EQ(ten.persistent_keepalive, 0);
  EXPECT_EQ(ten.socks_listen, "127.0.0.1:9");
  auto prefix = [](const std::string& e, const std::string& p) { return e.substr(0, p.size()) == p; };
  // The reported length is the index of the first missing element that has no default. Six
  // elements lack the gateway at index 6. The next case has five but also reports 6, since
  // prefix_len has a default, and ["a","b"] reports 3 because the preshared key may be absent.
  EXPECT_TRUE(prefix(read_err(head + "16]"), "invalid length 6, expected struct Config with 10 elements"));
  EXPECT_TRUE(prefix(read_err(head.substr(0, head.size() - 1) + "]"), "invalid length 6, expected struct Config with 10 elements"));
  EXPECT_TRUE(prefix(read_err("[\"a\",\"b\"]"), "invalid length 3, expected struct Config with 10 elements"));
  EXPECT_TRUE(prefix(read_err("[]"), "invalid length 0, expected struct Config with 10 elements"));
  EXPECT_TRUE(prefix(read_err("[\"a\"]"), "invalid length 1, expected struct Config with 10 elements"));
  EXPECT_TRUE(prefix(read_err("[\"a\",\"b\",null,\"h:1\"]"), "invalid length 4, expected struct Config with 10 elements"));
  // One element more than the ten fields is refused too.
  EXPECT_TRUE(prefix(read_err(head + "16,\"10.0.0.1\",\"x\",1,2,3]"), "invalid length 11"));
}

TEST(Config, TomlLoad) {
  TempDir dir;
  auto missing = dir.path / "absent.toml";
  auto r = Config::load(missing);
  ASSERT_FALSE(r.ok());
  // The outer message names the path, and the reason for the failed read is kept as its cause.
  EXPECT_EQ(r.error().short_text(), "read config " + missing.string());
  EXPECT_NE(r.error().cause(), nullptr);

  // The private_key under [extra] belongs to another table, so it is neither a duplicate nor a
  // type error.
  auto good = dir.write("good.toml", "private_key = \"" + kPriv + "\"\npeer_public_key = \"" + kPub +
                                         "\"\nendpoint = \"h:443\"\naddress = \"10.0.0.2\"\ngateway = \"10.0.0.1\"\n"
                                         "mtu = 1400\n[extra]\nprivate_key = 5\n");
  r = Config::load(good);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->mtu, 1400u);
  EXPECT_EQ(r->prefix_len, 24);

  // Keys below a header belong to that table, so the top level has no private_key at all.
  auto under_header = dir.write("table.toml", "[wg]\nprivate_key = \"" + kPriv + "\"\n");
  r = Config::load(under_header);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_text(), "parse config TOML");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "missing field `private_key`");

  auto small_mtu = dir.write("mtu.toml", "private_key = \"" + kPriv + "\"\npeer_public_key = \"" + kPub +
                                             "\"\nendpoint = \"h:443\"\naddress = \"10.0.0.2\"\ngateway = \"10.0.0.1\"\n"
                                             "mtu = 100\n");
  // load() also validates, and the full text shows that a range error is not wrapped as a parse
  // error.
  r = Config::load(small_mtu);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "mtu 100 out of range (576..65535)");

  auto syntax = dir.write("bad.toml", "mtu = = 3\n");
  r = Config::load(syntax);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_text(), "parse config TOML");

  // A repeated key in TOML is reported as a parse failure.
  auto dup = dir.write("dup.toml", "mtu = 1\nmtu = 2\n");
  r = Config::load(dup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_text(), "parse config TOML");

  // Required fields are missing as well, but the wrong type is what gets reported.
  auto wrong_type = dir.write("type.toml", "private_key = \"" + kPriv + "\"\nmtu = \"big\"\n");
  r = Config::load(wrong_type);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message().rfind("invalid type: string \"big\", expected u64", 0), 0u)
      << r.error().full();

  // Byte 0xE9 followed by a colon is not valid UTF-8, so the file fails as unreadable before any
  // TOML is parsed.
  auto not_utf8 = dir.write("latin1.toml", "endpoint = \"h\xE9:1\"\n");
  r = Config::load(not_utf8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_text(), "read config " + not_utf8.string());
}
