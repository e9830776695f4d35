#include "tcp_guard.hpp"

extern "C" {
#include <lwip/inet_chksum.h>
#include <lwip/priv/tcp_priv.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wgtcp::tcp_guard {

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04;
constexpr std::uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWindowScale = 3;
// lwIP never offers more than TCP_WND: a peer's retransmission or acknowledgement starts at most
// that far behind what we expect next. Anything older is no segment of this connection's.
constexpr std::int64_t kMaxWindow = TCP_WND;

std::uint16_t be16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }
std::uint32_t be32(const std::uint8_t* b) { return std::uint32_t{be16(b)} << 16 | be16(b + 2); }

// The active connection lwIP would hand this segment to (its own lookup in tcp_input).
struct tcp_pcb* find_pcb(std::uint16_t sport, std::uint16_t dport, const ip_addr_t& src, const ip_addr_t& dst) {
  for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->netif_idx != NETIF_NO_INDEX && pcb->netif_idx != netif_get_index(ip_current_input_netif())) continue;
    if (pcb->remote_port == sport && pcb->local_port == dport && ip_addr_cmp(&pcb->remote_ip, &src) &&
        ip_addr_cmp(&pcb->local_ip, &dst)) {
      return pcb;
    }
  }
  return nullptr;
}

// MSS belongs to the handshake; lwIP would take it from any segment, and a smaller MSS after data
// is queued breaks its segmenting (it asserts on the next write). Walks the options as lwIP's
// parser does and turns each MSS option it would apply into no-operation options. The TCP
// checksum is updated incrementally, so a segment that was corrupt stays corrupt.
bool neutralize_mss(std::uint8_t* tcp, std::size_t header_len) {
  std::uint8_t before[60];
  std::memcpy(before, tcp, header_len);
  bool changed = false;
  const std::size_t opt_len = header_len - 20;
  std::uint8_t* opt = tcp + 20;
  for (std::size_t i = 0; i < opt_len;) {
    const std::uint8_t kind = opt[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= opt_len) break;
    const std::uint8_t len = opt[i + 1];
    if (kind == kOptMss || kind == kOptWindowScale) {
      // lwIP stops parsing at a malformed one of these.
      const std::size_t want = kind == kOptMss ? 4 : 3;
      if (len != want || i + want > opt_len) break;
      if (kind == kOptMss) {
        std::memset(opt + i, kOptNop, want);
        changed = true;
      }
      i += want;
      continue;
    }
    if (len < 2) break;
    i += len;
  }
  if (!changed) return false;
  std::uint32_t sum = static_cast<std::uint16_t>(~be16(tcp + 16));
  for (std::size_t w = 20; w < header_len; w += 2) {
    const std::uint16_t old_word = be16(before + w), new_word = be16(tcp + w);
    if (old_word == new_word) continue;
    sum += static_cast<std::uint16_t>(~old_word);
    sum += new_word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  tcp[16] = static_cast<std::uint8_t>(check >> 8);
  tcp[17] = static_cast<std::uint8_t>(check);
  return true;
}

// lwIP reads an option's length byte before it checks that the byte lies within the header, so a
// kind in the header's last byte makes it read one byte past a segment without text. True for such
// a header, walking the options as lwIP does (it stops at the end option, a length below two, or a
// malformed MSS or window scale option).
bool option_cut_off(const std::uint8_t* tcp, std::size_t header_len) {
  const std::size_t opt_len = header_len - 20;
  const std::uint8_t* opt = tcp + 20;
  for (std::size_t i = 0; i < opt_len;) {
    const std::uint8_t kind = opt[i];
    if (kind == kOptEnd) return false;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= opt_len) return true;
    const std::uint8_t len = opt[i + 1];
    const std::size_t want = kind == kOptMss ? 4 : kind == kOptWindowScale ? 3 : 0;
    if (want != 0 && (len != want || i + want > opt_len)) return false;
    if (len < 2) return false;
    i += len;
  }
  return false;
}

// Sequence checks for a synchronized connection; false when lwIP must not see the segment.
//  - Its sequence number must lie within [rcv_nxt - TCP_WND, rcv_nxt + rcv_wnd]: lwIP compares
//    sequence numbers by signed difference, and one half the sequence space away takes wrong
//    branches (the left-edge trim of a 1-byte segment asserts on an "insane offset").
//  - Text taken out of order must end within the receive window: lwIP queues it untrimmed and
//    asserts once the gap before it fills.
//  - Text must not run past a FIN already queued out of order: lwIP would move that FIN past the
//    window's edge and assert when the gap fills.
bool in_sequence_space(const struct tcp_pcb& pcb, std::uint32_t seq, std::uint8_t flags, std::uint32_t payload) {
  const std::int64_t len = std::int64_t{payload} + ((flags & kFin) ? 1 : 0);
  const std::int64_t d = static_cast<std::int32_t>(seq - pcb.rcv_nxt);
  const std::int64_t wnd = pcb.rcv_wnd;
  if (d > wnd || d + len < -kMaxWindow) return false;
  const bool takes_text = len > 0 && pcb.state >= ESTABLISHED && pcb.state < CLOSE_WAIT;
  if (!takes_text) return true;
  if (d > 0 && d + len > wnd) return false;
  for (const struct tcp_seg* seg = pcb.ooseq; seg != nullptr; seg = seg->next) {
    if ((TCPH_FLAGS(seg->tcphdr) & TCP_FIN) == 0) continue;
    const std::uint32_t fin = seg->tcphdr->seqno + seg->len;  // queued headers are in host order
    if (TCP_SEQ_GT(seq + payload, fin)) return false;
  }
  return true;
}

}  // namespace

Verdict check(struct pbuf* p, u16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst) {
  Verdict v;
  if (p->tot_len < ip_hlen + 20) return v;  // lwIP drops it as short
  std::uint8_t tcp[60];
  const auto avail = static_cast<u16_t>(std::min<int>(60, p->tot_len - ip_hlen));
  if (pbuf_copy_partial(p, tcp, avail, ip_hlen) != avail) return v;
  const std::size_t header_len = std::size_t{tcp[12]} >> 4 << 2;
  if (header_len < 20 || header_len > avail) return v;  // lwIP drops it as malformed
  if (option_cut_off(tcp, header_len)) {
    v.pass = false;
    return v;
  }

  v.pcb = find_pcb(be16(tcp), be16(tcp + 2), src, dst);
  if (v.pcb == nullptr) return v;  // lwIP answers it with a reset or keeps it for time-wait
  const std::uint8_t flags = tcp[13] & 0x3F;
  if ((flags & kSyn) == 0 && neutralize_mss(tcp, header_len)) {
    pbuf_take_at(p, tcp, static_cast<u16_t>(header_len), ip_hlen);
  }
  const struct tcp_pcb& pcb = *v.pcb;
  // Resets are validated by lwIP itself (exact match or a challenge ACK); a SYN on a synchronized
  // connection is answered with an ACK before anything of it is used; before the handshake ends
  // there is no receive sequence to check against.
  if ((flags & (kRst | kSyn)) != 0 || pcb.state == SYN_SENT || pcb.state == SYN_RCVD) return v;
  const auto payload = static_cast<std::uint32_t>(p->tot_len - ip_hlen - header_len);
  v.pass = in_sequence_space(pcb, be32(tcp + 4), flags, payload);
  return v;
}

bool checksum_ok(struct pbuf* p, u16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst) {
  if (pbuf_remove_header(p, ip_hlen) != 0) return false;
  const bool ok = ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &src, &dst) == 0;
  pbuf_add_header_force(p, ip_hlen);
  return ok;
}

}  // namespace wgtcp::tcp_guard
