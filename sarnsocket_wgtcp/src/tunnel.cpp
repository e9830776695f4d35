/*
 * Runs one WireGuard tunnel to one peer as a state machine without I/O of its own: the caller
 * hands in packets, received messages and timer ticks with an output buffer, and each call yields
 * at most one message or packet, written into that buffer. Handshake handlers produce sessions,
 * data handlers use them, and packets that find no usable session wait in a queue. All of this
 * shares one State without a lock, so calls on a tunnel must not overlap. update_timers has to be
 * called regularly, because due retransmissions and rekeys are sent from there.
 */
#include "wgtcp/tunnel.hpp"

#include "messages.hpp"
#include "replay_window.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace wgtcp::wg {

using namespace detail;

// There is no default case, so a compiler can warn when an enumerator is missing here; a value
// outside the enumeration falls through to "Unknown".
std::string_view to_string(WgError e) {
  switch (e) {
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WgError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WgError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::NoCurrentSession: return "NoCurrentSession";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::UnderLoad: return "UnderLoad";
  }
  return "Unknown";
}

namespace {

// False means that either the random source or the key derivation failed; the caller must then
// give up the handshake and use neither key.
bool generate_ephemeral(Secret& priv, std::uint8_t pub[32]) {
  if (!crypto::random_bytes(std::span<std::uint8_t>(priv.b, 32))) return false;
  return crypto::x25519_public(pub, priv.b);
}

// Wall-clock time as TAI64N: 8 bytes of 2^62 + 10 + seconds, 4 bytes of nanoseconds, big-endian.
std::array<std::uint8_t, 12> tai64n(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // One second after the Unix epoch gives 0x400000000000000b.
  std::uint64_t s = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  std::uint32_t n = static_cast<std::uint32_t>(nanos.count());
  std::array<std::uint8_t, 12> out;
  // The most significant byte goes first (shift 56 for i = 0, shift 0 for i = 7), so comparing two
  // timestamps with memcmp orders them by time. handle_init depends on that.
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(n >> (24 - 8 * i));
  return out;
}

// One pair of transport keys with its counters. Each direction has its own key, and the two ends
// must hold them swapped. An initiator's session starts confirmed, because the response already
// proved that the peer has the keys.
struct Session {
  Session(std::uint32_t local, std::uint32_t remote, const std::uint8_t send_key[32], const std::uint8_t recv_key[32],
          TimePoint at, bool initiator)
      : local_index(local), remote_index(remote), send(send_key), recv(recv_key), established(at),
        is_initiator(initiator), confirmed(initiator) {}
  std::uint32_t local_index;
  std::uint32_t remote_index;
  crypto::ChaChaPoly send;
  crypto::ChaChaPoly recv;
  // Nonce of the next outgoing message. It must never repeat or go back under the same send key.
  std::uint64_t send_counter = 0;
  ReplayWindow window;
  TimePoint established;
  bool is_initiator;
  bool confirmed;  // a responder may send only after the initiator's first transport message
};

// Our initiation that waits for its response.
struct PendingInit {
  std::uint32_t local_index = 0;
  Secret ephemeral;
  crypto::Bytes32 chaining_key{};
  crypto::Bytes32 hash{};
  TimePoint sent_at;
  // These two are plain arrays, so they are wiped by hand whenever an attempt is completed,
  // replaced or abandoned.
  ~PendingInit() {
    crypto::wipe(chaining_key.data(), 32);
    crypto::wipe(hash.data(), 32);
  }
};

}  // namespace

// ---------------- Tunnel ----------------

struct Tunnel::State {
  Key own_private;
  Key own_public;
  Key peer_public;
  Key psk;  // zeros without a preshared key
  // Computed once in the constructor, since both static keys stay fixed for the life of the
  // tunnel.
  Secret static_shared;  // DH(own static, peer static)
  crypto::Bytes32 peer_mac1_key;
  crypto::Bytes32 peer_cookie_key;
  // Empty when persistent keep-alives are off; the constructor turns an interval of 0 into empty.
  std::optional<std::uint16_t> keepalive;
  // Only the low 24 bits are used; they become the upper part of every local index this tunnel
  // hands out.
  std::uint32_t index;
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<Clock> clock;
  std::function<std::chrono::system_clock::time_point()> wall;

  std::uint8_t next_slot = 0;
  std::unique_ptr<PendingInit> pending;
  // Time of the first initiation in a run of retransmissions. It survives each resend, so the
  // give-up time counts from the first attempt and not from the latest.
  std::optional<TimePoint> attempt_series_start;
  TimePoint retransmit_after;
  // Set by the data path when a session grows old; update_timers acts on it, so encrypting or
  // decrypting never has to return a second message.
  bool want_handshake = false;
  // MAC of the latest handshake message we sent, initiation or response. A cookie reply is bound
  // to it.
  std::array<std::uint8_t, 16> last_sent_mac1{};
  bool have_last_mac1 = false;
  std::array<std::uint8_t, 16> cookie{};
  std::optional<TimePoint> cookie_received;
  std::array<std::uint8_t, 12> last_peer_timestamp{};
  std::chrono::system_clock::time_point last_own_timestamp{};

  // Sending uses current only. previous still decrypts messages that were under way during a
  // switch, and next is a session we answered as responder and the initiator has not used yet.
  std::unique_ptr<Session> current, previous, next;
  std::deque<std::vector<std::uint8_t>> queue;

  std::optional<TimePoint> last_handshake;
  // The "any" times include handshakes and keep-alives, the "data" times only messages that carry
  // a packet. Cookie replies change none of them. update_timers compares these to decide who has
  // gone silent.
  std::optional<TimePoint> last_any_sent, last_data_sent, last_any_received, last_data_received;
  std::optional<std::chrono::milliseconds> rtt;
  Stats stats;

  ~State() { crypto::wipe(cookie.data(), cookie.size()); }

  TimePoint now() const { return clock->now(); }

  // The index is the tunnel's 24 bits followed by an 8-bit slot: index 0x12 with slot 3 gives
  // 0x1203. The slot counter wraps from 255 to 0, so slots still held by a live session or a
  // pending initiation are skipped. At most four are held at once, so a free one turns up within
  // five tries.
  std::uint32_t allocate_index() {
    for (int tries = 0; tries < 256; ++tries) {
      std::uint32_t idx = (index << 8) | next_slot;
      ++next_slot;
      bool used = (current && current->local_index == idx) || (previous && previous->local_index == idx) ||
                  (next && next->local_index == idx) || (pending && pending->local_index == idx);
      if (!used) return idx;
    }
    return (index << 8) | next_slot++;
  }

  // The result points into State and is owned there; it is null when no live session has the
  // index. A pending initiation is not searched, as it has no keys yet.
  Session* session_by_index(std::uint32_t idx) {
    for (Session* s : {current.get(), next.get(), previous.get()})
      if (s != nullptr && s->local_index == idx) return s;
    return nullptr;
  }

  // Both limits are exclusive: at exactly REJECT_AFTER_TIME, or once REJECT_AFTER_MESSAGES
  // counters are spent, the session no longer sends.
  bool usable_for_send(const Session* s, TimePoint t) const {
    return s != nullptr && s->confirmed && t - s->established < REJECT_AFTER_TIME &&
           s->send_counter < REJECT_AFTER_MESSAGES;
  }

  // Must run last, when everything before mac1_at is final. The second MAC also covers the first,
  // so the order of the two is fixed. Without a fresh cookie the second field is zeroed.
  void write_macs(std::uint8_t* msg, std::size_t mac1_at, std::size_t mac2_at) {
    auto mac1 = crypto::mac(peer_mac1_key, ByteView(msg, mac1_at));
    std::memcpy(msg + mac1_at, mac1.data(), 16);
    last_sent_mac1 = mac1;
    have_last_mac1 = true;
    if (cookie_received && now() - *cookie_received < COOKIE_REFRESH_TIME) {
      auto mac2 = crypto::mac(cookie, ByteView(msg, mac2_at));
      std::memcpy(msg + mac2_at, mac2.data(), 16);
    } else {
      std::memset(msg + mac2_at, 0, 16);
    }
  }

  // Writes the initiation as type (0), our index (4), ephemeral key (8), sealed static key (40 to
  // 87) and sealed timestamp (88 to 115), then the MACs. Each field is mixed into the running hash
  // that authenticates the next sealed one, so the steps must keep the order the responder uses.
  // The new attempt is built aside and replaces pending only at the end, so a failure leaves an
  // earlier attempt able to complete.
  TunnResult make_initiation(std::span<std::uint8_t> dst) {
    if (dst.size() < HANDSHAKE_INIT_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto p = std::make_unique<PendingInit>();
    std::uint8_t* m = dst.data();
    std::memset(m, 0, HANDSHAKE_INIT_SIZE);
    std::uint8_t eph_pub[32];
    if (!generate_ephemeral(p->ephemeral, eph_pub)) return TunnResult::err(WgError::WrongKey);
    // An earlier attempt still holds its index here, so a resend always gets a different one, and
    // a late response to the old initiation no longer matches.
    p->local_index = allocate_index();
    store_le32(m, kTypeInit);
    store_le32(m + 4, p->local_index);
    p->chaining_key = initial().chaining_key;
    p->hash = initial().hash;
    mix_hash(p->hash, peer_public.span());
    crypto::kdf(p->chaining_key, ByteView(eph_pub, 32), p->chaining_key.data());
    std::memcpy(m + 8, eph_pub, 32);
    mix_hash(p->hash, ByteView(eph_pub, 32));
    Secret dh, k;
    if (!crypto::x25519(dh.b, p->ephemeral.b, peer_public.data())) return TunnResult::err(WgError::WrongKey);
    crypto::kdf(p->chaining_key, dh.view(), p->chaining_key.data(), k.b);
    // Counter 0 is fine for both seals in this message, because k is derived anew before each and
    // so never seals twice.
    crypto::aead_seal(k.b, 0, own_public.span(), p->hash, m + 40);
    mix_hash(p->hash, ByteView(m + 40, 48));
    crypto::kdf(p->chaining_key, static_shared.view(), p->chaining_key.data(), k.b);
    // Timestamps must grow strictly, or the responder takes the initiation for a replay.
    auto t = wall ? wall() : std::chrono::system_clock::now();
    // Covers a wall clock that was set back or that returned the same instant twice: the new
    // timestamp is then the last one plus a nanosecond.
    if (t <= last_own_timestamp) t = last_own_timestamp + std::chrono::nanoseconds(1);
    last_own_timestamp = t;
    auto ts = tai64n(t);
    crypto::aead_seal(k.b, 0, ts, p->hash, m + 88);
    mix_hash(p->hash, ByteView(m + 88, 28));
    write_macs(m, kInitMac1, kInitMac2);

    TimePoint n = now();
    p->sent_at = n;
    pending = std::move(p);
    if (!attempt_series_start) attempt_series_start = n;
    std::uint8_t jitter = 0;
    crypto::random_bytes(std::span<std::uint8_t>(&jitter, 1));
    // The random byte spreads retries over 0 to 333 ms, so that two ends starting together do not
    // keep colliding: 0 adds nothing, 128 adds 167 ms, 255 adds 333 ms.
    retransmit_after = n + REKEY_TIMEOUT + std::chrono::milliseconds(jitter * 333 / 255);
    want_handshake = false;
    last_any_sent = n;
    stats.tx_bytes += HANDSHAKE_INIT_SIZE;
    return TunnResult::network(dst.first(HANDSHAKE_INIT_SIZE));
  }

  // Seals one packet, or a keep-alive when the packet is empty, under the next counter. The caller
  // picks the session and must have checked it with usable_for_send, or have just created it as
  // initiator.
  TunnResult encrypt(Session& s, ByteView packet, std::span<std::uint8_t> dst) {
    // Rounds up to a multiple of 16, but not past 65535: 21 bytes become 32, and 65530 become
    // 65535 instead of 65536. The outer max keeps a packet above 65535 at its own size, so the
    // padding length below cannot go negative.
    std::size_t padded = packet.empty() ? 0 : std::max(packet.size(), std::min<std::size_t>((packet.size() + 15) & ~std::size_t(15), 65535));
    std::size_t total = DATA_HEADER_SIZE + padded + 16;
    if (dst.size() < total) return TunnResult::err(WgError::DestinationBufferTooSmall);
    std::uint8_t* m = dst.data();
    store_le32(m, kTypeData);
    store_le32(m + 4, s.remote_index);
    // The counter is taken before sealing, so no later step can lead to the same nonce being used
    // again.
    std::uint64_t counter = s.send_counter++;
    store_le64(m + 8, counter);
    std::uint8_t* body = m + DATA_HEADER_SIZE;
    // memmove allows the packet to lie inside the output buffer. The body is then padded and
    // sealed in place, with the tag behind it.
    if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    s.send.seal(counter, ByteView(body, padded), {}, body);
    TimePoint n = now();
    last_any_sent = n;
    if (!packet.empty()) last_data_sent = n;
    stats.tx_bytes += total;
    // Only the initiator rekeys by age, which keeps both ends from starting a handshake at the
    // same moment; the message limit applies to either role.
    if (s.send_counter >= REKEY_AFTER_MESSAGES || (s.is_initiator && n - s.established >= REKEY_AFTER_TIME)) {
      if (!pending) want_handshake = true;
    }
    return TunnResult::network(dst.first(total));
  }

  // The old previous session is destroyed here, and messages still under way for it will be
  // refused as an unknown index.
  void promote(std::unique_ptr<Session> s) {
    previous = std::move(current);
    current = std::move(s);
  }

  void clear_sessions() {
    current.reset();
    previous.reset();
    next.reset();
  }

  // Answers a peer's initiation. The order goes from cheap to costly: MAC and load check, buffer
  // size, decryption, timestamp, and only then the key agreement for the response.
  TunnResult handle_init(ByteView m, std::span<std::uint8_t> dst, const asio::ip::address& source) {
    if (auto r = limiter->verify(m, dst, source)) {
      if (r->kind == TunnResult::Kind::Err) {
        ++stats.drops.invalid_mac;
      } else {
        ++stats.cookie_replies_sent;
      }
      return *r;
    }
    // Checked before the timestamp is recorded, so the same initiation can still be accepted on a
    // retry with a larger buffer.
    if (dst.size() < HANDSHAKE_RESP_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
    InitConsumed st;
    if (auto e = consume_init(own_private, own_public, m, st, &peer_public, &static_shared)) {
      ++stats.drops.handshake_failed;
      return TunnResult::err(*e);
    }
    // Equal counts as stale too, so a replayed initiation is refused. From the next line on this
    // initiation is used up, even if building the response fails.
    if (std::memcmp(st.timestamp.data(), last_peer_timestamp.data(), 12) <= 0) {
      ++stats.drops.stale_timestamp;
      return TunnResult::err(WgError::WrongTai64nTimestamp);
    }
    last_peer_timestamp = st.timestamp;

    std::uint8_t* r = dst.data();
    std::memset(r, 0, HANDSHAKE_RESP_SIZE);
    Secret eph, dh, k;
    std::uint8_t eph_pub[32];
    if (!generate_ephemeral(eph, eph_pub)) return TunnResult::err(WgError::WrongKey);
    std::uint32_t local = allocate_index();
    // Response layout: type (0), our index (4), the initiator's index (8), ephemeral key (12), a
    // bare 16-byte tag over an empty payload (44), then the MACs.
    store_le32(r, kTypeResp);
    store_le32(r + 4, local);
    store_le32(r + 8, st.sender);
    crypto::kdf(st.chaining_key, ByteView(eph_pub, 32), st.chaining_key.data());
    std::memcpy(r + 12, eph_pub, 32);
    mix_hash(st.hash, ByteView(eph_pub, 32));
    if (!crypto::x25519(dh.b, eph.b, st.peer_ephemeral)) return TunnResult::err(WgError::WrongKey);
    crypto::kdf(st.chaining_key, dh.view(), st.chaining_key.data());
    if (!crypto::x25519(dh.b, eph.b, peer_public.data())) return TunnResult::err(WgError::WrongKey);
    crypto::kdf(st.chaining_key, dh.view(), st.chaining_key.data());
    Secret tau;
    crypto::kdf(st.chaining_key, psk.span(), st.chaining_key.data(), tau.b, k.b);
    // With the preshared key mixed into both hash and key, ends that hold different ones fail at
    // the tag that follows.
    mix_hash(st.hash, tau.view());
    crypto::aead_seal(k.b, 0, {}, st.hash, r + 44);
    mix_hash(st.hash, ByteView(r + 44, 16));
    Secret recv_key, send_key;
    // The first output is the initiator's sending key, so it is our receiving key. handle_response
    // takes the two in the opposite order.
    crypto::kdf(st.chaining_key, {}, recv_key.b, send_key.b);
    write_macs(r, kRespMac1, kRespMac2);

    TimePoint n = now();
    // Replaces an older session that was never confirmed. The current one stays in use for sending
    // until handle_data sees the first message under these keys.
    next = std::make_unique<Session>(local, st.sender, send_key.b, recv_key.b, n, false);
    last_handshake = n;
    last_any_received = n;
    last_any_sent = n;
    ++stats.handshakes_completed;
    stats.rx_bytes += m.size();
    stats.tx_bytes += HANDSHAKE_RESP_SIZE;
    return TunnResult::network(dst.first(HANDSHAKE_RESP_SIZE));
  }

  // Completes our pending initiation. A response for another index is refused before any MAC or
  // key work, so stray or late ones cost little.
  TunnResult handle_response(ByteView m, std::span<std::uint8_t> dst, const asio::ip::address& source) {
    std::uint32_t receiver = load_le32(m.data() + 8);
    if (!pending || pending->local_index != receiver) {
      ++stats.drops.unknown_index;
      return TunnResult::err(WgError::WrongIndex);
    }
    if (auto r = limiter->verify(m, dst, source)) {
      if (r->kind == TunnResult::Kind::Err) {
        ++stats.drops.invalid_mac;
      } else {
        ++stats.cookie_replies_sent;
      }
      return *r;
    }
    // Works on copies, so a forged response leaves pending untouched and the genuine one can still
    // complete it.
    crypto::Bytes32 ck = pending->chaining_key, h = pending->hash;
    const std::uint8_t* eph_r = m.data() + 12;
    crypto::kdf(ck, ByteView(eph_r, 32), ck.data());
    mix_hash(h, ByteView(eph_r, 32));
    Secret dh, tau, k;
    // The key derivations run on even after a failed agreement; ok remembers the failure, and no
    // session is made from the result.
    bool ok = crypto::x25519(dh.b, pending->ephemeral.b, eph_r);
    crypto::kdf(ck, dh.view(), ck.data());
    ok = ok && crypto::x25519(dh.b, own_private.data(), eph_r);
    crypto::kdf(ck, dh.view(), ck.data());
    crypto::kdf(ck, psk.span(), ck.data(), tau.b, k.b);
    mix_hash(h, tau.view());
    std::uint8_t empty[1];
    ok = ok && crypto::aead_open(k.b, 0, ByteView(m.data() + 44, 16), h, empty);
    if (!ok) {
      crypto::wipe(ck.data(), 32);
      ++stats.drops.handshake_failed;
      return TunnResult::err(WgError::InvalidAeadTag);
    }
    Secret send_key, recv_key;
    crypto::kdf(ck, {}, send_key.b, recv_key.b);
    crypto::wipe(ck.data(), 32);
    crypto::wipe(h.data(), 32);

    TimePoint n = now();
    std::uint32_t sender = load_le32(m.data() + 4);
    // Measured from the latest initiation, because a resend replaces pending along with its
    // sent_at.
    rtt = std::chrono::duration_cast<std::chrono::milliseconds>(n - pending->sent_at);
    // Has to come before pending is reset, since the session takes over its local index. This
    // session becomes current at once, without passing through next.
    promote(std::make_unique<Session>(pending->local_index, sender, send_key.b, recv_key.b, n, true));
    pending.reset();
    attempt_series_start.reset();
    want_handshake = false;
    last_handshake = n;
    last_any_received = n;
    ++stats.handshakes_completed;
    stats.rx_bytes += m.size();
    // The responder may send only after our first transport message: send a queued packet, or a
    // keep-alive when nothing waits.
    if (!queue.empty()) {
      // Only one packet can leave per call; the rest of the queue goes out through decapsulate
      // calls with an empty message.
      auto pkt = std::move(queue.front());
      queue.pop_front();
      return encrypt(*current, pkt, dst);
    }
    return encrypt(*current, {}, dst);
  }

  // Stores the cookie a loaded peer sent. Nothing is resent here: the next handshake message
  // carries the second MAC made with it.
  TunnResult handle_cookie(ByteView m) {
    std::uint32_t receiver = load_le32(m.data() + 4);
    // The reply may answer an initiation whose handshake completed meanwhile (a retransmission
    // that met a loaded responder), so our sessions' indexes count too.
    bool ours = (pending && pending->local_index == receiver) || session_by_index(receiver) != nullptr;
    if (!ours || !have_last_mac1) {
      ++stats.drops.unknown_index;
      return TunnResult::err(WgError::WrongIndex);
    }
    std::array<std::uint8_t, 16> c;
    // Nonce at 8 to 31, sealed 16-byte cookie with its tag at 32 to 63. Since our last MAC is the
    // associated data, only a reply to the latest handshake message opens.
    if (!crypto::xaead_open(peer_cookie_key.data(), m.data() + 8, ByteView(m.data() + 32, 32), last_sent_mac1, c.data())) {
      ++stats.drops.invalid_mac;
      return TunnResult::err(WgError::InvalidMac);
    }
    cookie = c;
    crypto::wipe(c.data(), c.size());
    cookie_received = now();
    ++stats.cookie_replies_received;
    return TunnResult::done();
  }

  // Decrypts a transport message into dst and hands out the inner packet without its padding. The
  // message must be at least DATA_OVERHEAD bytes long, or the length computed below would wrap
  // around.
  TunnResult handle_data(ByteView m, std::span<std::uint8_t> dst) {
    std::uint32_t receiver = load_le32(m.data() + 4);
    Session* s = session_by_index(receiver);
    if (s == nullptr) {
      ++stats.drops.unknown_index;
      return TunnResult::err(WgError::WrongIndex);
    }
    TimePoint n = now();
    if (n - s->established >= REJECT_AFTER_TIME) {
      ++stats.drops.expired_session;
      return TunnResult::err(WgError::NoCurrentSession);
    }
    std::uint64_t counter = load_le64(m.data() + 8);
    // A first look only, to skip decryption for counters already seen or too old. The window is
    // not changed until the tag has been verified, otherwise a forged message with a huge counter
    // could push out genuine ones.
    switch (s->window.check(counter)) {
      case ReplayWindow::Verdict::Replayed:
        ++stats.drops.replayed;
        return TunnResult::err(WgError::DuplicateCounter);
      case ReplayWindow::Verdict::TooOld:
        ++stats.drops.out_of_window;
        return TunnResult::err(WgError::InvalidCounter);
      case ReplayWindow::Verdict::Ok: break;
    }
    std::size_t plain_len = m.size() - DATA_OVERHEAD;
    if (dst.size() < plain_len) return TunnResult::err(WgError::DestinationBufferTooSmall);
    if (!s->recv.open(counter, ByteView(m.data() + DATA_HEADER_SIZE, m.size() - DATA_HEADER_SIZE), {}, dst.data())) {
      ++stats.drops.bad_tag;
      return TunnResult::err(WgError::InvalidAeadTag);
    }
    s->window.accept(counter);
    stats.rx_bytes += m.size();
    last_any_received = n;
    if (s == next.get()) {
      // The initiator used the new session: it is confirmed and becomes the current one.
      s->confirmed = true;
      // s stays valid: the session object only changes owner, from next to current.
      promote(std::move(next));
    }
    // Catches an initiator that mostly receives and so never reaches the rekey check in encrypt.
    // It starts early enough to leave time for a handshake before the session is refused.
    if (s->is_initiator && n - s->established >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT && !pending)
      want_handshake = true;
    if (plain_len == 0) return TunnResult::done();  // keep-alive

    TunnResult r;
    const std::uint8_t* p = dst.data();
    std::uint8_t version = p[0] >> 4;
    if (version == 4 && plain_len >= 20) {
      // The header's own length tells packet from padding: with bytes 2 and 3 being 0x00 0x54 the
      // packet is 84 bytes, and a plaintext of 96 loses its last 12. A length below the minimal
      // header or beyond the plaintext is refused.
      std::size_t total = std::size_t(p[2]) << 8 | p[3];
      if (total >= 20 && total <= plain_len) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p + 12, 4);
        r.kind = TunnResult::Kind::WriteToTunnelV4;
        r.data = dst.first(total);
        r.source = asio::ip::address_v4(b);
      }
    } else if (version == 6 && plain_len >= 40) {
      // IPv6 states the payload length without its fixed 40-byte header, so that is added.
      std::size_t total = (std::size_t(p[4]) << 8 | p[5]) + 40;
      if (total <= plain_len) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), p + 8, 16);
        r.kind = TunnResult::Kind::WriteToTunnelV6;
        r.data = dst.first(total);
        r.source = asio::ip::address_v6(b);
      }
    }
    // Kind is still Done when neither branch accepted the packet. The message was authentic, so
    // its counter stays used and its bytes stay counted.
    if (r.kind == TunnResult::Kind::Done) {
      ++stats.drops.bad_inner;
      return TunnResult::err(WgError::InvalidPacket);
    }
    last_data_received = n;
    return r;
  }
};

Tunnel::Tunnel(const Key& static_private, const Key& peer_static_public, std::optional<Key> preshared_key,
               std::optional<std::uint16_t> persistent_keepalive, std::uint32_t index,
               std::shared_ptr<RateLimiter> limiter, TunnelClock clock)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.own_private = static_private;
  s.own_public = public_key(static_private);
  s.peer_public = peer_static_public;
  if (preshared_key) s.psk = *preshared_key;
  // An all-zero shared secret (a low-order peer key) leaves the static part zero; every
  // handshake with such a peer then fails at the peer's end.
  crypto::x25519(s.static_shared.b, s.own_private.data(), s.peer_public.data());
  s.peer_mac1_key = crypto::hash({sv(kLabelMac1), s.peer_public.span()});
  s.peer_cookie_key = crypto::hash({sv(kLabelCookie), s.peer_public.span()});
  if (persistent_keepalive && *persistent_keepalive > 0) s.keepalive = persistent_keepalive;
  // Masked so that the shift by 8 in allocate_index loses no bits.
  s.index = index & 0xFFFFFF;
  s.clock = clock.monotonic ? std::move(clock.monotonic) : sarn::rt::steady_clock();
  s.wall = std::move(clock.wall);
  // Comes last because the fallback limiter needs the public key and the clock set above. Passing
  // one limiter to several tunnels makes them share it.
  s.limiter = limiter ? std::move(limiter) : std::make_shared<RateLimiter>(s.own_public, 10, s.clock);
}

// Defined here because destroying the unique_ptr needs the complete State type.
Tunnel::~Tunnel() = default;

std::uint32_t Tunnel::index() const { return s_->index; }
const Key& Tunnel::peer_public_key() const { return s_->peer_public; }

// Without force_resend a running attempt is left alone and Done is returned. With it the attempt
// time starts over, so a forced handshake gets the full period before update_timers gives up.
TunnResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) {
  if (s_->pending && !force_resend) return TunnResult::done();
  if (force_resend) s_->attempt_series_start.reset();
  return s_->make_initiation(dst);
}

// Sends at once over a usable session; otherwise it keeps a copy of the packet and starts a
// handshake if none is under way. Done therefore means queued or waiting, not sent. An empty
// packet is never queued but can still trigger the handshake.
TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  State& s = *s_;
  // Counts the unpadded size; encrypt checks again with the padding, so a buffer that passes here
  // can still be too small.
  if (packet.size() + DATA_OVERHEAD > dst.size()) return TunnResult::err(WgError::DestinationBufferTooSmall);
  TimePoint n = s.now();
  if (s.usable_for_send(s.current.get(), n)) return s.encrypt(*s.current, packet, dst);
  if (!packet.empty()) {
    if (s.queue.size() >= MAX_QUEUED_PACKETS) {
      // A full queue gives up its oldest packet to make room for the newest.
      s.queue.pop_front();
      ++s.stats.drops.queue_full;
    }
    s.queue.emplace_back(packet.begin(), packet.end());
  }
  // A responder whose new session waits for the initiator's first message only waits.
  if (s.next && n - s.next->established < REKEY_TIMEOUT) return TunnResult::done();
  if (!s.pending) return s.make_initiation(dst);
  return TunnResult::done();
}

TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> message, std::span<std::uint8_t> dst,
                               const asio::ip::address& source) {
  State& s = *s_;
  // An empty message asks for one queued packet. Repeat the call until it returns Done, which
  // means that the queue is empty or no session can send.
  if (message.empty()) {
    if (!s.queue.empty() && s.usable_for_send(s.current.get(), s.now())) {
      auto pkt = std::move(s.queue.front());
      s.queue.pop_front();
      return s.encrypt(*s.current, pkt, dst);
    }
    return TunnResult::done();
  }
  std::uint32_t type = 0;
  if (!message_type(message, type)) {
    ++s.stats.drops.malformed;
    return TunnResult::err(WgError::InvalidPacket);
  }
  switch (type) {
    case kTypeInit: return s.handle_init(message, dst, source);
    case kTypeResp: return s.handle_response(message, dst, source);
    case kTypeCookie: return s.handle_cookie(message);
    default: return s.handle_data(message, dst);
  }
}

// Returns at most one message, so the checks stand in order of urgency: the pending attempt,
// expired keys, new handshakes, then keep-alives. Anything not reached waits for the next call.
TunnResult Tunnel::update_timers(std::span<std::uint8_t> dst) {
  State& s = *s_;
  TimePoint n = s.now();
  if (s.pending) {
    if (s.attempt_series_start && n - *s.attempt_series_start >= REKEY_ATTEMPT_TIME) {
      // Gave up: nobody answered for the whole attempt time.
      s.pending.reset();
      s.attempt_series_start.reset();
      s.queue.clear();
      return TunnResult::err(WgError::ConnectionExpired);
    }
    if (n >= s.retransmit_after) return s.make_initiation(dst);
  }
  // A fresh unconfirmed session counts as well, so it is not thrown away together with an old
  // current one.
  Session* newest = s.current.get();
  if (s.next && (!newest || s.next->established > newest->established)) newest = s.next.get();
  if (newest && n - newest->established >= 3 * REJECT_AFTER_TIME) {
    // Every key is past any use: drop them all, once.
    s.clear_sessions();
    s.queue.clear();
    s.want_handshake = false;
    return TunnResult::err(WgError::ConnectionExpired);
  }
  bool usable = s.usable_for_send(s.current.get(), n);
  if (!s.pending) {
    if (s.want_handshake) return s.make_initiation(dst);
    // Waiting data starts a handshake, unless a new session only waits for its confirmation.
    bool confirming = s.next && n - s.next->established < REKEY_TIMEOUT;
    if (!usable && !s.queue.empty() && !confirming) return s.make_initiation(dst);
    // We sent data and heard nothing back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: the session may
    // be dead at the other end.
    if (s.last_data_sent && (!s.last_any_received || *s.last_any_received < *s.last_data_sent) &&
        n - *s.last_data_sent >= KEEPALIVE_TIMEOUT + REKEY_TIMEOUT) {
      // Cleared so that one silent stretch starts one handshake; the next data packet arms the
      // check again.
      s.last_data_sent.reset();
      return s.make_initiation(dst);
    }
  }
  if (usable) {
    if (s.last_data_received && (!s.last_any_sent || *s.last_any_sent < *s.last_data_received) &&
        n - *s.last_data_received >= KEEPALIVE_TIMEOUT) {
      // We received data and have sent nothing since, so an empty message shows the peer we are
      // alive. It counts as data on neither side, so two idle ends do not keep answering each
      // other.
      return s.encrypt(*s.current, {}, dst);
    }
    // Runs from the last message of any kind: with an interval of 25, traffic every 20 seconds
    // means this is never sent.
    if (s.keepalive && s.last_any_sent && n - *s.last_any_sent >= std::chrono::seconds(*s.keepalive)) {
      return s.encrypt(*s.current, {}, dst);
    }
  }
  return TunnResult::done();
}

std::optional<std::chrono::nanoseconds> Tunnel::time_since_last_handshake() const {
  if (!s_->last_handshake) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s_->now() - *s_->last_handshake);
}

Stats Tunnel::stats() const {
  // A copy of the counters; the two values below are filled in only here and are not kept up to
  // date in State.
  Stats st = s_->stats;
  st.time_since_last_handshake = time_since_last_handshake();
  st.estimated_rtt = s_->rtt;
  return st;
}

}  // namespace wgtcp::wg
