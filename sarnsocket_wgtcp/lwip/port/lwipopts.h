/* Options of the project's lwIP build: one stack driven from one task (no tcpip thread, no
 * sockets), TCP over IPv4 and IPv6 on a point-to-point tunnel interface.
 *
 * The window and send buffer match the adapter's 256 KiB socket buffers, so a bulk transfer keeps
 * a quarter of a megabyte in flight instead of 64 KiB: through the tunnel the round trip is a few
 * milliseconds, and a 64 KiB window is what capped a download. The rest follows the settings the
 * adapter was written against (Debian's liblwip 2.1.3): memory from malloc, so neither
 * connections nor segments have a fixed pool to run out of. */
#ifndef SARN_LWIPOPTS_H
#define SARN_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define SYS_LIGHTWEIGHT_PROT 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1
#define MEMP_NUM_MLD6_GROUP 16
#define LWIP_IPV6_NUM_ADDRESSES 6
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG 1
/* 64-bit pointers do not fit lwIP's reassembly helper into the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 1
#define LWIP_TCP 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
/* An answer to the stack's own address leaves through the tunnel like any other packet: the
 * loopback queue needs a poll this adapter never makes. */
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_TX_SINGLE_PBUF 1

#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* Only lwIP's "writable" notice reads it (unused here); it must stay below 64 KiB. */
#define TCP_SNDLOWAT (32 * 1024)

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_NOASSERT_ON_ERROR 1

#endif
