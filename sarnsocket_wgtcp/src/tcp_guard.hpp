// Checks every inbound TCP segment against the connection it belongs to before lwIP's TCP input
// sees it. lwIP as Debian builds it keeps its assertions, and several of them can be reached by
// segments a peer crafts (sequence numbers half the sequence space away, data past the receive
// window or past a FIN already queued out of order, an MSS option outside the handshake): each would
// abort the whole process. The guard lets a segment through only when lwIP's own invariants hold for
// it; the rest are dropped, acknowledged where TCP asks for that.
#pragma once

extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
}

namespace wgtcp::tcp_guard {

struct Verdict {
  bool pass = true;
  struct tcp_pcb* pcb = nullptr;  // the active connection the segment belongs to, if any
};

// `p` starts at the IP header of a whole (reassembled) datagram whose IP headers take `ip_hlen`
// bytes and whose transport is TCP. Non-SYN segments lose their MSS options here (rewritten as
// no-operation options, checksum kept). A segment that does not pass is left to the caller to free;
// one whose options run past its header does not pass, whichever connection it names.
Verdict check(struct pbuf* p, u16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst);

// True when the TCP checksum of the segment `p` holds (p starts at the IP header).
bool checksum_ok(struct pbuf* p, u16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst);

}  // namespace wgtcp::tcp_guard
