/*
 * Joins two tunnel ends, `a` and `b`, in memory by feeding the bytes that one side returns into
 * the other side's decapsulate, with no socket between them. The usual path is: encapsulate
 * without a session queues the packet and yields an initiation, the peer answers it, and that
 * answer releases the first queued packet or a keep-alive, which confirms the session to the
 * responder. Calling decapsulate with empty input then drains what still waits. Both ends share
 * one manual clock, so timer behaviour shows when a test advances it and calls update_timers.
 * Results point into the caller's buffer, so messages are copied before that buffer is used again.
 */
#include "wgtcp/tunnel.hpp"

#include "wg_test_util.hpp"
#include "wg_fixture.hpp"

#include <gtest/gtest.h>

using namespace wgtcp;
using namespace wgtcp::test;
using namespace std::chrono_literals;
using Kind = wg::TunnResult::Kind;
using wg::WgError;

namespace {

// Reads a little-endian field, so bytes 01 00 00 00 give 1. There is no bounds check: the message
// must hold at least `at + 4` bytes, which is why sizes are asserted first. Each byte is widened
// before the shift, since a byte promoted to int could reach the sign bit when shifted by 24.
std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return std::uint32_t(m[at]) | std::uint32_t(m[at + 1]) << 8 | std::uint32_t(m[at + 2]) << 16 |
         std::uint32_t(m[at + 3]) << 24;
}

}  // namespace

TEST(Tunnel, HandshakeAndTransportBothWays) {
  Pair p;
  auto pkt = ipv4_packet(2, 100);
  auto init = p.a->encapsulate(pkt, p.abuf);  // no session: queued, initiation out
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  // The copy is needed because later calls on `a` write into the same abuf.
  auto init_msg = Pair::copy(init);
  ASSERT_EQ(init_msg.size(), wg::HANDSHAKE_INIT_SIZE);
  // The type is one byte followed by three zero bytes, so a single 32-bit read checks all four.
  EXPECT_EQ(le32(init_msg, 0), 1u);

  auto resp = p.b->decapsulate(init_msg, p.bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  auto resp_msg = Pair::copy(resp);
  ASSERT_EQ(resp_msg.size(), wg::HANDSHAKE_RESP_SIZE);
  EXPECT_EQ(le32(resp_msg, 8), le32(init_msg, 4));  // receiver = initiator's sender index
  EXPECT_EQ(le32(resp_msg, 4) >> 8, 7u);            // responder's index space

  // The responder may not send before the initiator confirms: its packet waits, no handshake.
  auto early = p.b->encapsulate(ipv4_packet(1, 10), p.bbuf);
  EXPECT_EQ(early.kind, Kind::Done);
  // One second stays short of REKEY_TIMEOUT, after which an unconfirmed responder with a waiting
  // packet starts a handshake of its own.
  p.clock->advance(1s);
  EXPECT_EQ(p.b->update_timers(p.bbuf).kind, Kind::Done);  // nor from the timers

  // This one message does two jobs: it delivers the packet queued before the handshake, and it
  // proves to `b` that the initiator holds the session keys.
  auto data = p.a->decapsulate(resp_msg, p.abuf);  // the queued packet goes out
  ASSERT_EQ(data.kind, Kind::WriteToNetwork);
  auto data_msg = Pair::copy(data);
  EXPECT_EQ(le32(data_msg, 0), 4u);
  // 16 bytes of header, 128 of padded plaintext and 16 of authentication tag make 160.
  EXPECT_EQ(data_msg.size(), 16 + 128 + 16u);  // 120 bytes padded to 128

  auto got = p.b->decapsulate(data_msg, p.bbuf);
  ASSERT_EQ(got.kind, Kind::WriteToTunnelV4);
  // The comparison also shows that the 8 padding bytes are cut off again: 128 bytes were decrypted
  // and 120 come out.
  EXPECT_EQ(Pair::copy(got), pkt);
  EXPECT_EQ(got.source.to_string(), "10.66.0.2");

  // Now confirmed: the waiting packet is released by an empty message, then the way back works.
  auto released = p.b->decapsulate({}, p.bbuf);
  ASSERT_EQ(released.kind, Kind::WriteToNetwork);
  auto back = p.a->decapsulate(Pair::copy(released), p.abuf);
  ASSERT_EQ(back.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(Pair::copy(back), ipv4_packet(1, 10));
  // The queue held one packet, so a second drain call finds nothing to send.
  EXPECT_EQ(p.b->decapsulate({}, p.bbuf).kind, Kind::Done);

  auto v6 = ipv6_packet(77);
  auto enc6 = p.b->encapsulate(v6, p.bbuf);
  ASSERT_EQ(enc6.kind, Kind::WriteToNetwork);
  auto dec6 = p.a->decapsulate(Pair::copy(enc6), p.abuf);
  ASSERT_EQ(dec6.kind, Kind::WriteToTunnelV6);
  EXPECT_EQ(Pair::copy(dec6), v6);
  EXPECT_EQ(dec6.source.to_string(), "fd00::2");

  auto st = p.a->stats();
  // Traffic went both ways over a single handshake; the answers from `b` must not have started
  // another.
  EXPECT_EQ(st.handshakes_completed, 1u);
  ASSERT_TRUE(st.time_since_last_handshake.has_value());
  EXPECT_GT(st.tx_bytes, 0u);
  EXPECT_GT(st.rx_bytes, 0u);
}

TEST(Tunnel, QueuedPacketsLeaveInOrder) {
  Pair p;
  std::vector<std::vector<std::uint8_t>> pkts;
  // Length and fill differ from packet to packet, so a swapped or repeated one fails the
  // comparison below.
  for (int i = 0; i < 4; ++i) pkts.push_back(ipv4_packet(2, 10 + i, std::uint8_t(i)));
  auto init = p.a->encapsulate(pkts[0], p.abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(p.a->encapsulate(pkts[i], p.abuf).kind, Kind::Done);  // one initiation only
  auto resp = p.b->decapsulate(Pair::copy(init), p.bbuf);
  std::vector<std::vector<std::uint8_t>> out;
  auto first = p.a->decapsulate(Pair::copy(resp), p.abuf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  out.push_back(Pair::copy(first));
  // Each call with empty input releases at most one queued packet, so the caller has to repeat it
  // until the result is no longer network output.
  for (;;) {
    auto r = p.a->decapsulate({}, p.abuf);
    if (r.kind != Kind::WriteToNetwork) break;
    out.push_back(Pair::copy(r));
  }
  // One packet came with the handshake response and three from the drain loop.
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // Delivery follows the sending order, and the first message also confirms the session on `b`.
    auto r = p.b->decapsulate(out[i], p.bbuf);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(Pair::copy(r), pkts[i]);
  }
}

TEST(Tunnel, ReplayAndWindow) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  std::vector<std::vector<std::uint8_t>> msgs;
  // Counters rise by one per message, so a distance in `msgs` equals a distance in counters,
  // whatever number the first one has. All are encrypted up front so that they can be delivered in
  // any order.
  for (int i = 0; i < 2100; ++i) msgs.push_back(Pair::copy(p.a->encapsulate(ipv4_packet(2, 8), p.abuf)));
  // In order, then the same again: a replay.
  ASSERT_EQ(p.b->decapsulate(msgs[5], p.bbuf).kind, Kind::WriteToTunnelV4);
  auto again = p.b->decapsulate(msgs[5], p.bbuf);
  ASSERT_EQ(again.kind, Kind::Err);
  EXPECT_EQ(again.error, WgError::DuplicateCounter);
  // Out of order inside the window is fine, once.
  ASSERT_EQ(p.b->decapsulate(msgs[3], p.bbuf).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(p.b->decapsulate(msgs[3], p.bbuf).error, WgError::DuplicateCounter);
  // Far ahead, then something far behind: out of the window.
  ASSERT_EQ(p.b->decapsulate(msgs[2099], p.bbuf).kind, Kind::WriteToTunnelV4);
  // Message 4 was never delivered, so it is refused for its distance alone: 2099 - 4 = 2095 behind
  // the newest. Message 199, which is 1900 behind, must still pass, so the window's edge lies
  // between the two.
  auto old = p.b->decapsulate(msgs[4], p.bbuf);
  ASSERT_EQ(old.kind, Kind::Err);
  EXPECT_EQ(old.error, WgError::InvalidCounter);
  // Just inside the window still passes.
  EXPECT_EQ(p.b->decapsulate(msgs[2099 - 1900], p.bbuf).kind, Kind::WriteToTunnelV4);
  // Messages 5 and 3 were each repeated once, giving two replays; message 4 is the one that fell
  // out of the window.
  auto d = p.b->stats().drops;
  EXPECT_EQ(d.replayed, 2u);
  EXPECT_EQ(d.out_of_window, 1u);
}

TEST(Tunnel, ForgedCounterDoesNotMoveTheWindow) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  auto m = Pair::copy(p.a->encapsulate(ipv4_packet(2, 8), p.abuf));
  auto forged = m;
  // Bytes 8 to 15 hold the counter, which also serves as the nonce, so changing them makes the tag
  // check fail.
  for (int i = 8; i < 16; ++i) forged[i] = 0xEE;  // a huge counter, but not authentic
  EXPECT_EQ(p.b->decapsulate(forged, p.bbuf).error, WgError::InvalidAeadTag);
  // The window may move only after a message has been authenticated. Had the forged counter been
  // recorded, this genuine message would now lie far behind it and be refused.
  EXPECT_EQ(p.b->decapsulate(m, p.bbuf).kind, Kind::WriteToTunnelV4);
  auto tampered = Pair::copy(p.a->encapsulate(ipv4_packet(2, 8), p.abuf));
  // Flips one bit in the last byte of the tag and leaves counter and ciphertext as they were.
  tampered.back() ^= 1;
  EXPECT_EQ(p.b->decapsulate(tampered, p.bbuf).error, WgError::InvalidAeadTag);
  EXPECT_EQ(p.b->stats().drops.bad_tag, 2u);
}

TEST(Tunnel, MalformedMessagesAreCountedAndDropped) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // A well-formed initiation is the starting point, so that each variant made from it is wrong in
  // just the one respect its lambda changes.
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  std::vector<std::vector<std::uint8_t>> bad = {
      {1, 2, 3},
      std::vector<std::uint8_t>(148, 0),  // type 0
      [&] { auto m = init; m[0] = 5; return m; }(),
      [&] { auto m = init; m[1] = 1; return m; }(),  // type bytes not zero
      [&] { auto m = init; m.push_back(0); return m; }(),
      [&] { auto m = init; m.pop_back(); return m; }(),
      [] { std::vector<std::uint8_t> m(91, 0); m[0] = 2; return m; }(),
      [] { std::vector<std::uint8_t> m(65, 0); m[0] = 3; return m; }(),
      [] { std::vector<std::uint8_t> m(31, 0); m[0] = 4; return m; }(),
  };
  // Initiation, response and cookie reply have fixed sizes of 148, 92 and 64 bytes, and a data
  // message needs at least 32. The last three entries miss by one byte: 91, 65 and 31.
  for (const auto& m : bad) {
    auto r = p.b->decapsulate(m, p.bbuf);
    ASSERT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::InvalidPacket);
  }
  // Each bad message must raise this counter exactly once, so the total equals the length of the
  // list.
  EXPECT_EQ(p.b->stats().drops.malformed, bad.size());
}

TEST(Tunnel, UnknownIndexes) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  auto data = Pair::copy(p.a->encapsulate(ipv4_packet(2, 8), p.abuf));
  // Byte 4 is the low byte of the receiver index. The lookup comes before decryption, so the error
  // is WrongIndex and not a failed tag.
  data[4] ^= 0x55;
  EXPECT_EQ(p.b->decapsulate(data, p.bbuf).error, WgError::WrongIndex);
  std::vector<std::uint8_t> resp(92, 0);
  resp[0] = 2;
  // A response carries its receiver index at offset 8, after the type and the sender's index; a
  // cookie reply has no sender index and carries it at offset 4.
  resp[8] = 0x99;
  EXPECT_EQ(p.a->decapsulate(resp, p.abuf).error, WgError::WrongIndex);
  std::vector<std::uint8_t> cookie(64, 0);
  cookie[0] = 3;
  cookie[4] = 0x42;
  EXPECT_EQ(p.a->decapsulate(cookie, p.abuf).error, WgError::WrongIndex);
  EXPECT_EQ(p.b->stats().drops.unknown_index, 1u);
  // The response and the cookie reply both went to `a`, while `b` saw just the altered data
  // message.
  EXPECT_EQ(p.a->stats().drops.unknown_index, 2u);
}

TEST(Tunnel, BadMacsStaleTimestampsAndWrongKeys) {
  Pair p;
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto bad_mac = init;
  // MAC1 occupies bytes 116 to 131 of the initiation and MAC2 bytes 132 to 147, so this damages
  // MAC1 alone.
  bad_mac[120] ^= 1;
  EXPECT_EQ(p.b->decapsulate(bad_mac, p.bbuf).error, WgError::InvalidMac);
  // A body change under a recomputed MAC1 fails in the handshake itself.
  auto bad_body = init;
  // Byte 50 lies in the encrypted static key, which spans bytes 40 to 87, so its tag no longer
  // matches.
  bad_body[50] ^= 1;
  // The MAC1 key derives from a fixed label and the responder's public key. Whoever knows that
  // public key can compute a valid MAC1, so passing this check does not authenticate the sender.
  auto mac1_key = crypto::hash({bytes("mac1----"), p.b_pub.span()});
  // The MAC covers everything before itself: 4 + 4 + 32 + 48 + 28 = 116 bytes.
  auto mac1 = crypto::mac(mac1_key, std::span(bad_body).first(116));
  std::memcpy(bad_body.data() + 116, mac1.data(), 16);
  EXPECT_EQ(p.b->decapsulate(bad_body, p.bbuf).error, WgError::InvalidAeadTag);

  // The two damaged copies carried this same timestamp. They must not have been recorded, or the
  // genuine initiation would be refused here as stale.
  ASSERT_EQ(p.b->decapsulate(init, p.bbuf).kind, Kind::WriteToNetwork);
  // The same initiation again is a replay of its timestamp.
  EXPECT_EQ(p.b->decapsulate(init, p.bbuf).error, WgError::WrongTai64nTimestamp);
  // So is one from a clock that went back.
  auto past = std::make_unique<wg::Tunnel>(p.a_priv, p.b_pub, std::nullopt, std::nullopt, 0, nullptr,
                                           wg::TunnelClock{p.clock, [] { return std::chrono::system_clock::now() - 1h; }});
  // This tunnel has the same keys as `a`, so the hour-old timestamp is the one reason left to
  // refuse it.
  auto old_init = Pair::copy(past->format_handshake_initiation(p.abuf, true));
  EXPECT_EQ(p.b->decapsulate(old_init, p.bbuf).error, WgError::WrongTai64nTimestamp);

  // An initiation from a key the responder does not know.
  auto stranger = std::make_unique<wg::Tunnel>(random_key(), p.b_pub, std::nullopt, std::nullopt, 0, nullptr,
                                               wg::TunnelClock{p.clock, {}});
  // MAC1 is valid here because it needs just `b`'s public key; the mismatch appears once the
  // sender's static key has been decrypted.
  auto s_init = Pair::copy(stranger->format_handshake_initiation(p.abuf, true));
  EXPECT_EQ(p.b->decapsulate(s_init, p.bbuf).error, WgError::WrongKey);

  auto d = p.b->stats().drops;
  EXPECT_EQ(d.invalid_mac, 1u);
  EXPECT_EQ(d.stale_timestamp, 2u);
  // The altered body and the unknown key both count as failed handshakes, although they return
  // different errors.
  EXPECT_EQ(d.handshake_failed, 2u);
}

TEST(Tunnel, PresharedKeys) {
  auto psk = random_key();
  Pair same(std::nullopt, psk, psk);
  EXPECT_TRUE(same.handshake());
  Pair differ(std::nullopt, psk, random_key());
  auto init = Pair::copy(differ.a->format_handshake_initiation(differ.abuf, true));
  auto resp = differ.b->decapsulate(init, differ.bbuf);
  // The responder accepts the initiation because the preshared key is mixed in only when the
  // response is built. The mismatch therefore shows on the initiator, as a bad tag in the
  // response.
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  EXPECT_EQ(differ.a->decapsulate(Pair::copy(resp), differ.abuf).error, WgError::InvalidAeadTag);
  // A key set on one end alone is a mismatch as well.
  Pair one_sided(std::nullopt, psk, std::nullopt);
  EXPECT_FALSE(one_sided.handshake());
}

TEST(Tunnel, SessionIndexesCarryThePeerIndex) {
  Pair p(std::nullopt, std::nullopt, std::nullopt, nullptr, 0x123456, 0xFFFFFF);
  // The peer index fills the upper 24 bits, which leaves 8 bits for the tunnel's own numbering.
  // 300 rounds exceed its 256 values, so the low byte must wrap without a carry: 0x123456FF may
  // not be followed by 0x12345700.
  for (int i = 0; i < 300; ++i) {
    auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
    EXPECT_EQ(le32(init, 4) >> 8, 0x123456u);
  }
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto resp = Pair::copy(p.b->decapsulate(init, p.bbuf));
  // 0xFFFFFF is the largest peer index that fits in 24 bits, so the top bit of the session index
  // is in use here.
  EXPECT_EQ(le32(resp, 4) >> 8, 0xFFFFFFu);
}

TEST(Tunnel, AnonymousInitiationParse) {
  Pair p;
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  // Needs the server's key pair but no tunnel. It yields the client's static public key, by which
  // a caller can tell which peer is knocking.
  auto h = wg::parse_handshake_anon(p.b_priv, p.b_pub, init);
  ASSERT_TRUE(std::holds_alternative<wg::HalfHandshake>(h));
  EXPECT_EQ(std::get<wg::HalfHandshake>(h).peer_static_public, p.a_pub);
  EXPECT_EQ(std::get<wg::HalfHandshake>(h).sender_index, le32(init, 4));
  // Not for this server: MAC1 names another key.
  auto other = random_key();
  auto r = wg::parse_handshake_anon(other, wg::public_key(other), init);
  ASSERT_TRUE(std::holds_alternative<WgError>(r));
  EXPECT_EQ(std::get<WgError>(r), WgError::InvalidMac);
  auto short_msg = init;
  short_msg.pop_back();
  // The wrong length is reported as WrongPacketType here, whereas decapsulate reports
  // InvalidPacket for the same message. std::get throws if the parse succeeded, which also fails
  // the test.
  EXPECT_EQ(std::get<WgError>(wg::parse_handshake_anon(p.b_priv, p.b_pub, short_msg)), WgError::WrongPacketType);
  // The parse does not consume the timestamp: the tunnel still accepts the initiation.
  EXPECT_EQ(p.b->decapsulate(init, p.bbuf).kind, Kind::WriteToNetwork);
}

TEST(Tunnel, CookieReplyUnderLoad) {
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  Pair p;
  auto limiter = std::make_shared<wg::RateLimiter>(p.b_pub, 0, p.clock);  // always under load
  // Replaces the fixture's responder with one that has the limiter. Its keys stay the same, so `a`
  // can still talk to it.
  p.b = std::make_unique<wg::Tunnel>(p.b_priv, p.a_pub, std::nullopt, std::nullopt, 7, limiter,
                                     wg::TunnelClock{p.clock, {}});
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto reply = p.b->decapsulate(init, p.bbuf);
  ASSERT_EQ(reply.kind, Kind::WriteToNetwork);
  auto cookie_msg = Pair::copy(reply);
  ASSERT_EQ(cookie_msg.size(), wg::COOKIE_REPLY_SIZE);
  EXPECT_EQ(le32(cookie_msg, 0), 3u);
  // The reply names the initiation's sender index, by which `a` finds the handshake it belongs to.
  EXPECT_EQ(le32(cookie_msg, 4), le32(init, 4));
  EXPECT_EQ(p.b->stats().cookie_replies_sent, 1u);

  // A tampered cookie reply is refused; the real one is taken.
  auto bad = cookie_msg;
  // Byte 40 lies in the encrypted cookie, which follows the 4-byte type, 4-byte index and 24-byte
  // nonce.
  bad[40] ^= 1;
  EXPECT_EQ(p.a->decapsulate(bad, p.abuf).error, WgError::InvalidMac);
  // The refused copy must leave the pending state intact, or the genuine reply could no longer be
  // decrypted here.
  EXPECT_EQ(p.a->decapsulate(cookie_msg, p.abuf).kind, Kind::Done);
  EXPECT_EQ(p.a->stats().cookie_replies_received, 1u);

  // The retransmission carries MAC2 and gets through.
  p.clock->advance(6s);
  // Six seconds exceed REKEY_TIMEOUT plus jitter, so the timer sends a new initiation, now with
  // the stored cookie.
  auto retry = p.a->update_timers(p.abuf);
  ASSERT_EQ(retry.kind, Kind::WriteToNetwork);
  auto retry_msg = Pair::copy(retry);
  // MAC2 is the last 16 bytes, and stays zero while no cookie is held.
  EXPECT_NE(std::vector<std::uint8_t>(retry_msg.begin() + 132, retry_msg.end()), std::vector<std::uint8_t>(16, 0));
  auto resp = p.b->decapsulate(retry_msg, p.bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  // The limiter is still loaded and a cookie reply has the same result kind, so the size is what
  // proves that a real response came back.
  EXPECT_EQ(Pair::copy(resp).size(), wg::HANDSHAKE_RESP_SIZE);
  EXPECT_EQ(p.a->decapsulate(Pair::copy(resp), p.abuf).kind, Kind::WriteToNetwork);

  // After COOKIE_REFRESH_TIME the cookie is no longer used.
  p.clock->advance(wg::COOKIE_REFRESH_TIME);
  auto later = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  EXPECT_EQ(std::vector<std::uint8_t>(later.begin() + 132, later.end()), std::vector<std::uint8_t>(16, 0));
}

TEST(Tunnel, NotUnderLoadBelowTheLimit) {
  Pair p;
  auto limiter = std::make_shared<wg::RateLimiter>(p.b_pub, 3, p.clock);
  p.b = std::make_unique<wg::Tunnel>(p.b_priv, p.a_pub, std::nullopt, std::nullopt, 7, limiter,
                                     wg::TunnelClock{p.clock, {}});
  // Kind serves as a two-way marker here: Done stands for a handshake response and WriteToNetwork
  // for a cookie reply, as both arrive with the same result kind.
  std::vector<Kind> sizes;
  for (int i = 0; i < 5; ++i) {
    // The clock stands still in this loop, so all five initiations count against the same second.
    auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
    auto r = p.b->decapsulate(init, p.bbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    sizes.push_back(r.data.size() == wg::HANDSHAKE_RESP_SIZE ? Kind::Done : Kind::WriteToNetwork);
  }
  // Three responses, then cookie replies; a new second resets the count.
  EXPECT_EQ(sizes, (std::vector<Kind>{Kind::Done, Kind::Done, Kind::Done, Kind::WriteToNetwork, Kind::WriteToNetwork}));
  p.clock->advance(1s);
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  EXPECT_EQ(p.b->decapsulate(init, p.bbuf).data.size(), wg::HANDSHAKE_RESP_SIZE);
}

TEST(Tunnel, NonIpPlaintextIsDropped) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  std::vector<std::uint8_t> junk(30, 0x11);  // version nibble 1
  // The sender encrypts whatever it is given; the inner packet is checked after decryption, on the
  // receiving side.
  auto m = Pair::copy(p.a->encapsulate(junk, p.abuf));
  EXPECT_EQ(p.b->decapsulate(m, p.bbuf).error, WgError::InvalidPacket);
  auto bad_len = ipv4_packet(2, 10);
  // Bytes 2 and 3 are the big-endian total length. The packet has 30 bytes, padded to 32, so a
  // claimed 200 reaches past the decrypted data.
  bad_len[3] = 200;  // total length beyond the plaintext
  m = Pair::copy(p.a->encapsulate(bad_len, p.abuf));
  EXPECT_EQ(p.b->decapsulate(m, p.bbuf).error, WgError::InvalidPacket);
  EXPECT_EQ(p.b->stats().drops.bad_inner, 2u);
}

TEST(Tunnel, OutputAreaTooSmall) {
  Pair p;
  // 100 bytes are too few for a 148-byte initiation, and also for the 160 bytes that a 120-byte
  // packet takes once padded and sealed.
  std::vector<std::uint8_t> small(100);
  EXPECT_EQ(p.a->format_handshake_initiation(small, true).error, WgError::DestinationBufferTooSmall);
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(2, 100), small).error, WgError::DestinationBufferTooSmall);
  // One byte more than the largest IPv4 packet, and refused even with the full-size buffer.
  std::vector<std::uint8_t> huge(65536, 0x45);
  EXPECT_EQ(p.a->encapsulate(huge, p.abuf).error, WgError::DestinationBufferTooSmall);
  auto max = ipv4_packet(2, 65535 - 20);
  // Padding to a multiple of 16 would give 65536, but it stops at the maximum packet size. The
  // output is thus 65535 bytes plus 16 of header and 16 of tag.
  EXPECT_EQ(p.a->encapsulate(max, p.abuf).data.size(), 65535 + 32u);
}

// ---- timers on the manual clock ----

TEST(TunnelTimers, RetransmitThenGiveUp) {
  Pair p;
  auto first = p.a->encapsulate(ipv4_packet(2, 10), p.abuf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  auto first_idx = le32(Pair::copy(first), 4);
  p.clock->advance(4900ms);
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);
  p.clock->advance(500ms);  // past REKEY_TIMEOUT plus the largest jitter
  auto again = p.a->update_timers(p.abuf);
  ASSERT_EQ(again.kind, Kind::WriteToNetwork);
  auto again_msg = Pair::copy(again);
  EXPECT_EQ(again_msg.size(), wg::HANDSHAKE_INIT_SIZE);
  // A retransmission is a newly built initiation with its own index, not the old bytes sent again.
  EXPECT_NE(le32(again_msg, 4), first_idx);
  // Sending restarts the retry timer, so an immediate second call stays quiet.
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);

  int inits = 0;
  wg::TunnResult r;
  // 200 one-second steps reach well past the attempt time, and the bound keeps the test from
  // hanging if the error never comes.
  for (int step = 0; step < 200; ++step) {
    p.clock->advance(1s);
    r = p.a->update_timers(p.abuf);
    if (r.kind == Kind::Err) break;
    if (r.kind == Kind::WriteToNetwork) ++inits;
  }
  ASSERT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, WgError::ConnectionExpired);
  // About 85 seconds of the 90-second attempt time remain after the first 5.4. With jitter and
  // one-second steps a retry comes every 5 or 6 seconds, which makes 14 to 17 of them.
  EXPECT_GE(inits, 14);
  EXPECT_LE(inits, 17);
  // Reported once; the queue is gone, so nothing more happens.
  p.clock->advance(10s);
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);
  // A forced initiation starts a fresh attempt; its response releases nothing old.
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto resp = Pair::copy(p.b->decapsulate(init, p.bbuf));
  auto confirm = Pair::copy(p.a->decapsulate(resp, p.abuf));
  // An empty data message is 16 bytes of header plus 16 of tag.
  EXPECT_EQ(confirm.size(), 32u);  // a keep-alive, not the dropped packet
}

TEST(TunnelTimers, ResponseToAnOldInitiationIsRefused) {
  Pair p;
  auto init1 = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto resp1 = Pair::copy(p.b->decapsulate(init1, p.bbuf));
  p.clock->advance(10ms);
  // The second initiation replaces the first as the pending handshake, so the first response names
  // an index that `a` no longer waits for.
  auto init2 = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  EXPECT_EQ(p.a->decapsulate(resp1, p.abuf).error, WgError::WrongIndex);
  auto resp2 = Pair::copy(p.b->decapsulate(init2, p.bbuf));
  // Refusing the outdated response must not disturb the handshake still pending.
  EXPECT_EQ(p.a->decapsulate(resp2, p.abuf).kind, Kind::WriteToNetwork);
}

TEST(TunnelTimers, KeepaliveAfterReceivingData) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // Places the data strictly after the handshake's own messages, which would otherwise share its
  // time.
  p.clock->advance(1ms);
  auto m = Pair::copy(p.a->encapsulate(ipv4_packet(2, 10), p.abuf));
  ASSERT_EQ(p.b->decapsulate(m, p.bbuf).kind, Kind::WriteToTunnelV4);
  p.clock->advance(9s);
  // The keep-alive is due 10 seconds after data arrived unanswered: nothing at 9, one message at
  // 10.
  EXPECT_EQ(p.b->update_timers(p.bbuf).kind, Kind::Done);
  p.clock->advance(1s);
  auto ka = p.b->update_timers(p.bbuf);
  ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);
  // A keep-alive has no inner packet, so the receiver reports Done and hands nothing to the tunnel
  // device.
  EXPECT_EQ(p.a->decapsulate(Pair::copy(ka), p.abuf).kind, Kind::Done);
  // Once sent, no second keep-alive for the same data.
  p.clock->advance(10s);
  EXPECT_EQ(p.b->update_timers(p.bbuf).kind, Kind::Done);
}

TEST(TunnelTimers, PersistentKeepalive) {
  // The interval applies to `a` alone; `b` serves as the counterexample at the end.
  Pair p(25);
  ASSERT_TRUE(p.handshake());
  p.clock->advance(24s);
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);
  p.clock->advance(1s);
  auto ka = p.a->update_timers(p.abuf);
  ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);
  // Sending the keep-alive restarts the interval.
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);
  // Without the setting nothing is sent.
  p.clock->advance(60s);
  EXPECT_EQ(p.b->update_timers(p.bbuf).kind, Kind::Done);
}

TEST(TunnelTimers, NewHandshakeWhenSentDataGetsNoAnswer) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  p.clock->advance(1s);
  ASSERT_EQ(p.a->encapsulate(ipv4_packet(2, 10), p.abuf).kind, Kind::WriteToNetwork);
  // The limit is the keep-alive timeout of 10 seconds plus REKEY_TIMEOUT of 5. At 14 seconds `a`
  // still waits; at 15 it takes the session for dead.
  p.clock->advance(14s);
  EXPECT_EQ(p.a->update_timers(p.abuf).kind, Kind::Done);
  p.clock->advance(1s);
  auto r = p.a->update_timers(p.abuf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), wg::HANDSHAKE_INIT_SIZE);
}

TEST(TunnelTimers, RekeyAfterTimeKeepsOldSessionForInFlightData) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // The receiver index in a data message identifies the session, so it is kept to compare with the
  // one used after the rekey.
  auto old_ab_idx = le32(Pair::copy(p.a->encapsulate(ipv4_packet(2, 10), p.abuf)), 4);
  p.clock->advance(wg::REKEY_AFTER_TIME + 1s);
  auto in_flight = p.b->encapsulate(ipv4_packet(1, 10), p.bbuf);  // still on the old session
  ASSERT_EQ(in_flight.kind, Kind::WriteToNetwork);
  auto in_flight_msg = Pair::copy(in_flight);
  // The session initiator rekeys when it sends.
  ASSERT_EQ(p.a->encapsulate(ipv4_packet(2, 10), p.abuf).kind, Kind::WriteToNetwork);
  // The packet above still went out on the old session; it merely marked the rekey as due, and the
  // next timer call emits the initiation.
  auto init = p.a->update_timers(p.abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  ASSERT_EQ(init.data.size(), wg::HANDSHAKE_INIT_SIZE);
  auto resp = Pair::copy(p.b->decapsulate(Pair::copy(init), p.bbuf));
  auto ka = Pair::copy(p.a->decapsulate(resp, p.abuf));
  // The keep-alive confirms the new session to `b`, which may not send on it before that.
  EXPECT_EQ(p.b->decapsulate(ka, p.bbuf).kind, Kind::Done);
  // The old session's message still decrypts; new traffic uses the new session.
  EXPECT_EQ(p.a->decapsulate(in_flight_msg, p.abuf).kind, Kind::WriteToTunnelV4);
  auto fresh = Pair::copy(p.a->encapsulate(ipv4_packet(2, 10), p.abuf));
  EXPECT_NE(le32(fresh, 4), old_ab_idx);
  EXPECT_EQ(p.b->decapsulate(fresh, p.bbuf).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(p.a->stats().handshakes_completed, 2u);
}

TEST(TunnelTimers, RejectAfterTimeAndExpiry) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  auto old = Pair::copy(p.a->encapsulate(ipv4_packet(2, 10), p.abuf));
  // Reaching the limit exactly is already too old.
  p.clock->advance(wg::REJECT_AFTER_TIME);
  // The session is too old to use: data waits and a handshake starts.
  auto r = p.a->encapsulate(ipv4_packet(2, 10), p.abuf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data.size(), wg::HANDSHAKE_INIT_SIZE);
  // The message was valid when it was encrypted; the age of the session at the moment of arrival
  // decides.
  EXPECT_EQ(p.b->decapsulate(old, p.bbuf).error, WgError::NoCurrentSession);
  EXPECT_EQ(p.b->stats().drops.expired_session, 1u);

  // Nobody answers: after the attempt time the connection expires, reported once.
  Pair q;
  ASSERT_TRUE(q.handshake());
  q.clock->advance(3 * wg::REJECT_AFTER_TIME);
  auto e = q.b->update_timers(q.bbuf);
  ASSERT_EQ(e.kind, Kind::Err);
  EXPECT_EQ(e.error, WgError::ConnectionExpired);
  // The expiry is an event and not a lasting state, so a caller that keeps polling does not see it
  // again.
  EXPECT_EQ(q.b->update_timers(q.bbuf).kind, Kind::Done);
}

TEST(TunnelTimers, TimeSinceLastHandshake) {
  Pair p;
  EXPECT_FALSE(p.a->time_since_last_handshake().has_value());
  ASSERT_TRUE(p.handshake());
  p.clock->advance(42s);
  // The clock does not move during the handshake, so both ends count from the same instant and the
  // value is exact.
  EXPECT_EQ(*p.a->time_since_last_handshake(), std::chrono::nanoseconds(42s));
  EXPECT_EQ(*p.b->stats().time_since_last_handshake, std::chrono::nanoseconds(42s));
}

TEST(TunnelTimers, UnconfirmedResponderStartsItsOwnHandshakeLater) {
  Pair p;
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  ASSERT_EQ(p.b->decapsulate(init, p.bbuf).kind, Kind::WriteToNetwork);  // the response is lost
  // `b` already has a session but may not send on it until `a` confirms, so the packet is queued
  // and no initiation goes out.
  EXPECT_EQ(p.b->encapsulate(ipv4_packet(1, 10), p.bbuf).kind, Kind::Done);
  p.clock->advance(wg::REKEY_TIMEOUT);
  auto own = p.b->update_timers(p.bbuf);
  ASSERT_EQ(own.kind, Kind::WriteToNetwork);
  EXPECT_EQ(own.data.size(), wg::HANDSHAKE_INIT_SIZE);
  // The roles swap: a answers, b's waiting packet goes out on the new session.
  auto resp = Pair::copy(p.a->decapsulate(Pair::copy(own), p.abuf));
  // As initiator `b` needs no confirmation: the response alone lets it send, and the packet queued
  // earlier serves as the confirming message.
  auto data = p.b->decapsulate(resp, p.bbuf);
  ASSERT_EQ(data.kind, Kind::WriteToNetwork);
  auto got = p.a->decapsulate(Pair::copy(data), p.abuf);
  ASSERT_EQ(got.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(Pair::copy(got), ipv4_packet(1, 10));
}

TEST(Tunnel, CookieReplyForACompletedHandshakeIsTaken) {
  // A loaded responder may answer a retransmitted initiation with a cookie after an earlier copy
  // already completed the handshake; the reply names the session's index.
  Pair p;
  auto init = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  auto resp = Pair::copy(p.b->decapsulate(init, p.bbuf));
  ASSERT_EQ(p.a->decapsulate(resp, p.abuf).kind, Kind::WriteToNetwork);
  // With a limit of 0 and `b`'s public key, this limiter produces the reply a loaded responder
  // would send, without touching the tunnel `b`.
  wg::RateLimiter loaded(p.b_pub, 0, p.clock);
  // A returned value is the answer to send in place of handling the initiation.
  auto reply = loaded.verify(init, p.bbuf);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, Kind::WriteToNetwork);
  EXPECT_EQ(p.a->decapsulate(Pair::copy(*reply), p.abuf).kind, Kind::Done);
  EXPECT_EQ(p.a->stats().cookie_replies_received, 1u);
  auto next = Pair::copy(p.a->format_handshake_initiation(p.abuf, true));
  // A non-zero MAC2 in the next initiation shows that the cookie was stored and not merely
  // counted.
  EXPECT_NE(std::vector<std::uint8_t>(next.begin() + 132, next.end()), std::vector<std::uint8_t>(16, 0));
}
