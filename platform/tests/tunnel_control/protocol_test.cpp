/*
 * Checks the JSON layer that sits on top of the frames, from both ends of the connection. On the
 * daemon's side text goes through parseRequest, which settles the id and op, and then
 * parseOperation, which reads the arguments into one alternative of a variant; replies leave
 * through serialize or messageReplyFrame. On the client's side parseIncoming sorts frames into
 * replies and events, and messageDataFromReply takes the bytes out of a reply's body. Several
 * tests compare a direct path with the general JSON path, so the two must change together.
 */
#include <platform/tunnel_control/frame.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace sarn::platform::tunnel_control {
namespace {

using nlohmann::json;

// nested(3) is [[[]]]: arrays that hold nothing but each other, so only the depth can get them
// refused.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Protocol, RequestNeedsAnObjectWithAnIntegerIdAndATextOp) {
  struct Case {
    std::string frame;
    bool accepted;
  };
  // The id must be written as an integer: 1e3 has a whole value but parses as a floating-point
  // number and is refused. Negative ids and the largest unsigned 64-bit value pass, and unknown
  // ops and extra keys are no concern of this stage.
  const Case cases[] = {
      {R"({"id":1,"op":"status"})", true},
      {R"({"id":-3,"op":"anything"})", true},
      {R"({"id":18446744073709551615,"op":"x"})", true},
      {R"({"op":"status","id":0,"extra":[1,2]})", true},
      {"[]", false},
      {"{}", false},
      {R"({"id":1})", false},
      {R"({"op":"status"})", false},
      {R"({"id":"1","op":"status"})", false},
      {R"({"id":1.5,"op":"status"})", false},
      {R"({"id":1e3,"op":"status"})", false},
      {R"({"id":null,"op":"status"})", false},
      {R"({"id":1,"op":2})", false},
      {"{\"id\":1,\"op\":\"\xff\"}", false},  // not UTF-8
      {R"({"id":1,"op":"status"} trailing)", false},
      {"not json", false},
      {R"({"id":1,"op":"x","deep":)" + nested(static_cast<int>(kMaxJsonDepth)) + "}", false},
      {R"({"id":1,"op":"x","deep":)" + nested(static_cast<int>(kMaxJsonDepth) - 1) + "}", true},  // 64 levels with the object
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.frame);
    EXPECT_EQ(r.has_value(), c.accepted) << c.frame.substr(0, 80);
  }
  // This id does not fit a signed 64-bit integer, so the reply comes out right only if the id is
  // kept as the JSON value it arrived as.
  auto big = parseRequest(R"({"id":18446744073709551615,"op":"x"})");
  ASSERT_TRUE(big);
  EXPECT_EQ(serialize(okReply(big->id)), R"({"id":18446744073709551615,"ok":true})") << "the id is echoed as sent";
}

TEST(Protocol, OperationsReadTheirArgumentsStrictly) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
    // The expected index of the alternative in the operation variant; reordering that variant
    // breaks these numbers. Refused cases leave it unused.
    std::size_t kind = 0;
  };
  const std::string longText(kMaxTextBytes + 1, 'a');
  const std::string fullText(kMaxTextBytes, 'a');
  // The text alone has the limit's length, so the object around it takes the whole 8 bytes over.
  const std::string bigConfig = json{{"k", std::string(kMaxProviderConfigurationBytes, 'v')}}.dump();
  // {"k":"…"} is 8 bytes besides the text.
  const std::string fullProfile = json{{"k", std::string(kMaxWgtcpProfileBytes - 8, 'v')}}.dump();
  // With the 8 bytes around it this comes to the limit plus one, the smallest profile that is too
  // large.
  const std::string bigProfile = json{{"k", std::string(kMaxWgtcpProfileBytes - 7, 'v')}}.dump();
  // Missing and null are different things here: null options count as none and a null profile is
  // accepted, but a missing profile is a bad request. An empty configuration is accepted too, so
  // its fields are optional, while a field of the wrong type is refused rather than replaced by a
  // default.
  const Case cases[] = {
      {R"({"op":"prefs-load"})", "", 0},
      {R"({"op":"subscribe"})", "", 6},
      {R"({"op":"reboot"})", "unknown-op"},
      {R"({"op":"start","identifier":"A"})", "", 2},
      {R"({"op":"start","identifier":"A","options":null})", "", 2},
      {R"({"op":"start","identifier":"A","options":{"k":1}})", "", 2},
      {R"({"op":"start","identifier":"A","options":[1]})", "bad-request"},
      {R"({"op":"start"})", "bad-request"},
      {R"({"op":"stop","identifier":7})", "bad-request"},
      {R"({"op":"stop","identifier":"A"})", "", 3},
      {R"({"op":"status","identifier":"A"})", "", 4},
      {R"({"op":"message","identifier":"A","data":"Z2V0LXN0YXRz"})", "", 5},
      {R"({"op":"message","identifier":"A","data":"Z2V0LXN0YXRz","reply":false})", "", 5},
      {R"({"op":"message","identifier":"A","data":"not base64!"})", "bad-request"},
      {R"({"op":"message","identifier":"A"})", "bad-request"},
      {R"({"op":"message","identifier":"A","data":"","reply":"yes"})", "bad-request"},
      {R"({"op":"prefs-save"})", "bad-request"},
      {R"({"op":"prefs-save","configuration":[]})", "bad-request"},
      {R"({"op":"prefs-save","configuration":{}})", "", 1},
      {R"({"op":"prefs-save","configuration":{"serverAddress":")" + fullText + R"("}})", "", 1},
      {R"({"op":"prefs-save","configuration":{"serverAddress":")" + longText + R"("}})", "bad-request"},
      {R"({"op":"prefs-save","configuration":{"localizedDescription":5}})", "bad-request"},
      {R"({"op":"prefs-save","configuration":{"enabled":"true"}})", "bad-request"},
      {R"({"op":"prefs-save","configuration":{"providerConfiguration":[]}})", "bad-request"},
      {R"({"op":"prefs-save","configuration":{"providerConfiguration":)" + bigConfig + "}}", "bad-request"},
      {R"({"op":"wgtcp-profile","profile":{"private_key":"k","endpoint":"e:443"}})", "", 7},
      {R"({"op":"wgtcp-profile","profile":null})", "", 7},
      {R"({"op":"wgtcp-profile"})", "bad-request"},
      {R"({"op":"wgtcp-profile","profile":"{\"private_key\":\"k\"}"})", "bad-request"},
      {R"({"op":"wgtcp-profile","profile":[]})", "bad-request"},
      {R"({"op":"wgtcp-profile","profile":)" + fullProfile + "}", "", 7},
      {R"({"op":"wgtcp-profile","profile":)" + bigProfile + "}", "bad-request"},
  };
  for (const auto& c : cases) {
    json body = json::parse(c.body);
    // The id is added here to keep the table short. With it every body must pass parseRequest, so
    // an error further down comes from parseOperation.
    body["id"] = 1;
    auto request = parseRequest(body.dump());
    ASSERT_TRUE(request) << c.body;
    auto op = parseOperation(*request);
    if (c.error.empty()) {
      ASSERT_TRUE(op) << c.body.substr(0, 100) << ": " << op.failure().message;
      EXPECT_EQ(op.value().index(), c.kind) << c.body.substr(0, 100);
    } else {
      ASSERT_FALSE(op) << c.body.substr(0, 100);
      EXPECT_EQ(op.failure().code, c.error) << c.body.substr(0, 100);
      EXPECT_FALSE(op.failure().message.empty());
    }
  }
}

TEST(Protocol, ArgumentsArriveAsSent) {
  auto op = parseOperation(*parseRequest(
      R"({"id":1,"op":"message","identifier":"T","data":"Z3VhcmRpYW4tZ2V0","reply":false})"));
  ASSERT_TRUE(op);
  const auto& m = std::get<Message>(op.value());
  EXPECT_EQ(m.identifier, "T");
  EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "guardian-get");
  EXPECT_FALSE(m.reply);

  // The extra key "unknown" is dropped without an error: it is neither in the parsed configuration
  // nor in the JSON written back from it.
  auto save = parseOperation(*parseRequest(
      R"({"id":2,"op":"prefs-save","configuration":{"identifier":"X","providerBundleIdentifier":"b","serverAddress":"s",)"
      R"("localizedDescription":"d","providerConfiguration":{"protocol":"auto"},"enabled":true,"unknown":1}})"));
  ASSERT_TRUE(save);
  const TunnelConfiguration expected{"X", "b", "s", "d", json{{"protocol", "auto"}}, true};
  EXPECT_EQ(std::get<PrefsSave>(save.value()).configuration, expected);
  EXPECT_EQ(toJson(expected), json::parse(R"({"identifier":"X","providerBundleIdentifier":"b","serverAddress":"s",)"
                                          R"("localizedDescription":"d","providerConfiguration":{"protocol":"auto"},"enabled":true})"));
}

TEST(Protocol, TheProfileArrivesAsSentAndNullRemovesIt) {
  auto set = parseOperation(*parseRequest(R"({"id":1,"op":"wgtcp-profile","profile":{"private_key":"k","mtu":1380}})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<WgtcpProfile>(set.value()).profile, json::parse(R"({"private_key":"k","mtu":1380})"));
  auto remove = parseOperation(*parseRequest(R"({"id":2,"op":"wgtcp-profile","profile":null})"));
  ASSERT_TRUE(remove);
  // A null profile arrives as an empty optional, which is how a removal is told from a new
  // profile.
  EXPECT_FALSE(std::get<WgtcpProfile>(remove.value()).profile);
}

TEST(Protocol, Base64IsStandardAndStrict) {
  // The plain texts grow from 0 to 6 bytes, so each padding form, none, one and two signs, occurs
  // twice or more.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const Bytes bytes(plain, plain + std::strlen(plain));
    EXPECT_EQ(base64Encode(bytes), encoded);
    EXPECT_EQ(base64Decode(encoded), bytes) << encoded;
  }
  // Besides wrong lengths, misplaced padding and foreign characters, the list has texts with stray
  // bits. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte; they must
  // be zero, as in "Zg==", where g is 32. "Zm9=" fails the same way on its low two bits.
  for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm=v", "@@@@", "Zm9v YmFy", "===="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated from the printed
  // length.
  std::mt19937 rng(7);
  // Consecutive lengths go through all three remainders modulo 3, and so through every kind of
  // padding.
  for (std::size_t n = 0; n < 300; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64Decode(base64Encode(b)), b) << n;
  }
}

TEST(Protocol, StatusFieldsRoundTrip) {
  // Each optional field occurs both present and absent. The time ending in .25 has an exact binary
  // form, so plain equality holds after the round trip, and time 0 must not be taken for no date.
  const TunnelStatus statuses[] = {
      {VpnStatus::invalid, std::nullopt, std::nullopt},
      {VpnStatus::connected, Date::fromUnix(1767225600.25), std::nullopt},
      {VpnStatus::disconnected, std::nullopt, TunnelError{"NEVPNErrorDomain", 3, "App Group g is not available to the tunnel"}},
      {VpnStatus::disconnecting, Date::fromUnix(0), TunnelError{"d", -10, ""}},
  };
  for (const auto& s : statuses) {
    json j;
    putStatus(j, s);
    auto back = statusFromJson(j);
    ASSERT_TRUE(back) << j.dump();
    EXPECT_EQ(back.value(), s) << j.dump();
  }
  json j;
  putStatus(j, TunnelStatus{VpnStatus::connected, Date::fromUnix(1700000000), std::nullopt});
  // The comparison is between JSON values, so it does not matter whether the date is written as
  // 1700000000 or 1700000000.0. Absent fields are written as null rather than left out.
  EXPECT_EQ(j, json::parse(R"({"status":3,"connectedDate":1700000000.0,"lastError":null})"));
}

TEST(Protocol, IncomingFramesAreRepliesOrEvents) {
  struct Case {
    std::string frame;
    int kind;  // 0 reply, 1 status event, 2 other event, -1 refused
  };
  // An id must fit a signed 64-bit integer here, although parseRequest accepts larger ones. A
  // failed reply needs an error code but no message. In a status event a missing date or error is
  // accepted, but one of the wrong type refuses the whole frame, as does a status of 6, -1 or 2.0.
  // An event of an unknown kind is still delivered.
  const Case cases[] = {
      {R"({"id":4,"ok":true,"status":1})", 0},
      {R"({"id":4,"ok":false,"error":"busy","message":"later"})", 0},
      {R"({"id":4,"ok":false,"error":"busy"})", 0},
      {R"({"id":4,"ok":false})", -1},
      {R"({"id":4,"ok":"true"})", -1},
      {R"({"id":"4","ok":true})", -1},
      {R"({"id":null,"ok":false,"error":"bad-request"})", -1},
      {R"({"id":18446744073709551615,"ok":true})", -1},
      {R"({"ok":true})", -1},
      {R"([1,2])", -1},
      {R"("text")", -1},
      {R"({"event":"status","identifier":"T","status":3,"connectedDate":12.5,"lastError":null})", 1},
      {R"({"event":"status","identifier":"T","status":3})", 1},
      {R"({"event":"status","identifier":"T","status":6})", -1},
      {R"({"event":"status","identifier":"T","status":-1})", -1},
      {R"({"event":"status","identifier":"T","status":2.0})", -1},
      {R"({"event":"status","identifier":"T","status":3,"connectedDate":"today"})", -1},
      {R"({"event":"status","identifier":"T","status":1,"lastError":{"domain":"d","code":"3","description":"x"}})", -1},
      {R"({"event":"status","status":1})", -1},
      {R"({"event":"later-kind","anything":1})", 2},
  };
  for (const auto& c : cases) {
    auto r = parseIncoming(c.frame);
    if (c.kind < 0) {
      EXPECT_FALSE(r) << c.frame;
      continue;
    }
    ASSERT_TRUE(r) << c.frame << ": " << r.failure().message;
    // The kind is the index in the variant that parseIncoming returns, so its order has to match
    // the numbers in the table.
    EXPECT_EQ(static_cast<int>(r.value().index()), c.kind) << c.frame;
  }
  auto err = parseIncoming(R"({"id":9,"ok":false,"error":"disabled","message":"off"})");
  ASSERT_TRUE(err);
  const auto& reply = std::get<Reply>(err.value());
  EXPECT_EQ(reply.id, 9);
  EXPECT_EQ(reply.failure, (ControlFailure{"disabled", "off"}));
}

TEST(Protocol, MessageDataTellsNoDataFromEmptyData) {
  // A null or missing "data" gives a success that holds nothing, while an empty string gives a
  // success with zero bytes. Text that is not proper Base64, such as "e30" without its padding, is
  // a failure.
  EXPECT_EQ(messageDataFromReply(json::parse(R"({"data":null})")).value(), std::nullopt);
  EXPECT_EQ(messageDataFromReply(json::parse(R"({})")).value(), std::nullopt);
  EXPECT_EQ(messageDataFromReply(json::parse(R"({"data":""})")).value(), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(messageDataFromReply(json::parse(R"({"data":"e30="})")).value(), std::optional<Bytes>(Bytes{'{', '}'}));
  EXPECT_FALSE(messageDataFromReply(json::parse(R"({"data":"e30"})")));
  EXPECT_FALSE(messageDataFromReply(json::parse(R"({"data":5})")));
}

TEST(Protocol, SerializingTextThatIsNotUtf8NeverThrows) {
  const json j{{"description", std::string("bad \xff byte")}};
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which takes the place of the
  // single bad byte.
  EXPECT_EQ(serialize(j), "{\"description\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Protocol, MessageReplyFramesAreTheSerializedReplyByteForByte) {
  std::mt19937 rng(11);
  Bytes large(50 * 1024);
  for (auto& x : large) x = static_cast<std::uint8_t>(rng());
  Bytes everyByte(256);
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<std::uint8_t>(i);
  // The sizes cover no data, empty data and each Base64 remainder. Quotes, backslashes and NUL
  // would need escaping in JSON if they were not encoded first.
  const std::optional<Bytes> datas[] = {std::nullopt, Bytes{}, Bytes{'a'}, Bytes{'a', 'b'}, Bytes{'"', '\\', 0},
                                        everyByte, large};
  // The signed and unsigned extremes have the longest decimal forms, where a number written by
  // hand would most likely differ from the library's.
  const json ids[] = {json(0), json(7), json(-5), json(std::numeric_limits<std::int64_t>::max()),
                      json(std::numeric_limits<std::int64_t>::min()), json(std::numeric_limits<std::uint64_t>::max())};
  for (const auto& id : ids) {
    for (const auto& data : datas) {
      json reply = okReply(id);
      // The JSON object writes its keys in sorted order, data, id, ok, so messageReplyFrame has to
      // use that order for the bytes to match.
      reply["data"] = data ? json(base64Encode(*data)) : json(nullptr);
      const auto frame = messageReplyFrame(id, data);
      ASSERT_TRUE(frame) << id;
      EXPECT_EQ(*frame, *encodeFrame(serialize(reply))) << id << " " << (data ? data->size() : 0);
      // The client reads it back to the same id and bytes.
      auto incoming = parseIncoming(std::string_view(*frame).substr(kFrameHeaderBytes));
      // The daemon echoes the largest unsigned id, but the client holds ids as signed 64-bit
      // integers and refuses the frame.
      if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        EXPECT_FALSE(incoming) << "an id the client never sends";
        continue;
      }
      ASSERT_TRUE(incoming) << id;
      const auto& r = std::get<Reply>(incoming.value());
      EXPECT_EQ(r.id, id.get<std::int64_t>());
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(messageDataFromReply(r.body).value(), data);
    }
  }
  // The payload limit: {"data":"…","id":7,"ok":true} is 28 bytes around the Base64 text.
  const std::size_t fits = (kMaxFrameBytes - 28) / 4 * 3;
  // Guards the arithmetic: if the limit changed so that the space left for Base64 was no multiple
  // of 4, the division would round down and the frame below would not be exactly full. With
  // 1048576 bytes, 1048548 remain for the text, which is 262137 groups or 786411 data bytes.
  ASSERT_EQ(28 + fits / 3 * 4, kMaxFrameBytes);
  const auto atLimit = messageReplyFrame(json(7), Bytes(fits, 0xA5));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), kFrameHeaderBytes + kMaxFrameBytes);
  // One more byte starts a new group of four characters and takes the payload over the limit.
  EXPECT_FALSE(messageReplyFrame(json(7), Bytes(fits + 1, 0xA5)));
}

TEST(Protocol, RepliesReadTheSameWhetherWrittenCompactlyOrNot) {
  // The reader's shortcut for the compact message reply against a full parse of the same text.
  const std::string frames[] = {
      R"({"data":"aGk=","id":3,"ok":true})",
      R"({"data":"","id":0,"ok":true})",
      R"({"data":"aGk=","id":-42,"ok":true})",
      R"({"data":"aGk=","id":-0,"ok":true})",
      R"({"data":"aGk=","id":123456789012345678,"ok":true})",
      R"({"data":"aGk=","id":1234567890123456789,"ok":true})",
      R"({"data":"aGk=","id":9223372036854775808,"ok":true})",
      R"({"data":"aGk=","id":03,"ok":true})",
      R"({"data":"aGk=","id":3.5,"ok":true})",
      R"({"data":"aGk=","id":3,"ok":true,"extra":1})",
      R"({"data":"aGk=","id":3,"ok":true} )",
      R"({ "data":"aGk=","id":3,"ok":true})",
      R"({"data":"a\/k=","id":3,"ok":true})",
      R"({"data":"\u0061Gk=","id":3,"ok":true})",
      R"({"data":"aGk=", "id":3,"ok":true})",
      R"({"data":"aG"k=","id":3,"ok":true})",
      R"({"data":"aGk=","id":3,"id":4,"ok":true})",
      R"({"data":"aGk=","id":","ok":true})",
      R"({"data":"aGk=","id":,"ok":true})",
      R"({"data":"aGk=","id":-,"ok":true})",
      R"({"data":"*Gk=","id":3,"ok":true})",
      R"({"data":"aGk=","id":3,"ok":false})",
      R"({"data":"aGk","id":3,"ok":true})",
      R"({"data":null,"id":3,"ok":true})",
      R"({"data":"aGk=,"id":3,"ok":true})",
      "{\"data\":\"\xC3\xA9Gk=\",\"id\":3,\"ok\":true}",
      "{\"data\":\"\xFFGk=\",\"id\":3,\"ok\":true}",
      "{\"data\":\"a\x01k=\",\"id\":3,\"ok\":true}",
      "{\"data\":\"a\x7Fk=\",\"id\":3,\"ok\":true}",
  };
  // The expected result is worked out from the full parse, so a new frame needs no verdict of its
  // own, but it must have the keys data, id and ok if it is valid JSON: reading a missing key of a
  // const object is undefined.
  for (const auto& frame : frames) {
    // With exceptions turned off, bad text gives a discarded value, which has to be tested before
    // any key is read.
    const auto doc = json::parse(frame, nullptr, false);
    const auto got = parseIncoming(frame);
    // Mirrors the rules for replies: an integer id that fits 64 signed bits, a boolean ok, and an
    // error key when ok is false. So 9223372036854775808, one past the signed maximum, is refused,
    // and with a repeated id the last one, 4, counts.
    const bool wellFormed = !doc.is_discarded() && doc["id"].is_number_integer() && doc["ok"].is_boolean() &&
                            !(doc["id"].is_number_unsigned() && doc["id"].get<std::uint64_t>() > 9223372036854775807u) &&
                            (doc["ok"] == true || doc.contains("error"));
    ASSERT_EQ(got.ok(), wellFormed) << frame;
    if (!got) continue;
    const auto& r = std::get<Reply>(got.value());
    EXPECT_EQ(r.id, doc["id"].get<std::int64_t>()) << frame;
    EXPECT_EQ(r.ok, doc["ok"].get<bool>()) << frame;
    EXPECT_EQ(r.body, doc) << frame;
    const auto data = messageDataFromReply(r.body);
    // Bad Base64 does not make the reply itself invalid: "*Gk=" and "aGk" pass parseIncoming, and
    // the failure shows only when the data is taken out. A null has no text to decode and is
    // expected as no data.
    const auto want = doc["data"].is_null() ? std::optional<Bytes>() : base64Decode(doc["data"].get<std::string>());
    if (doc["data"].is_null() || want) EXPECT_EQ(data.value(), want) << frame;
    else EXPECT_FALSE(data) << frame;
  }
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
