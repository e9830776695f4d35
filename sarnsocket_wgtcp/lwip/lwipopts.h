/* lwIP's options for the WireGuard-over-TCP stack. lwIP is compiled from Debian's source package
   (scripts/fetch_lwip, sarnsocket_wgtcp/cmake/netstack.cmake) with this file: one task drives the
   stack through the raw API on the caller's clock (sys_now() comes from netstack.cpp), over an IP
   interface without a link layer. */
#ifndef SARN_LWIPOPTS_H
#define SARN_LWIPOPTS_H

/* No threads of lwIP's own, no sockets or netconn API: the adapter owns every call. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0

/* The C library's allocator for the heap and the pools: nothing fixed at build time caps how many
   connections or segments a run can hold. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

/* Protocols: IPv4 and IPv6 on an IP medium; raw PCBs for the TCP guard in front of TCP input. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_TCP_KEEPALIVE 1
/* Local ports wrap onto ones still open or in TIME-WAIT (the adapter marks its PCBs reusable). */
#define SO_REUSE 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_STATS 0

/* 256 KiB receive and send buffers per socket, with the window scale the receive buffer needs
   (the 16-bit window field carries 256 KiB >> 3). The send queue holds a full buffer of segments
   even when the application writes small pieces. */
#define TCP_MSS 1460
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* lwIP keeps its "writable" mark in 16 bits; the adapter reads tcp_sndbuf() itself. */
#define TCP_SNDLOWAT (0xFFFF - 4 * TCP_MSS - 1)

/* Outside input never aborts the process through LWIP_ERROR; lwIP's assertions stay on. */
#define LWIP_NOASSERT_ON_ERROR 1

#endif
