# lwIP 2.1.3 (upstream release, BSD licence, lwip/upstream/COPYING), built with the project's own
# options (lwip/port/lwipopts.h): its window and send buffer are compile-time settings, and the
# distribution's build fixes them at 64 KiB. Only the parts the stack uses are compiled.
set(_lwip ${CMAKE_CURRENT_LIST_DIR}/../lwip/upstream/src/core)
add_library(sarn_lwip STATIC
  ${_lwip}/def.c ${_lwip}/inet_chksum.c ${_lwip}/init.c ${_lwip}/ip.c ${_lwip}/mem.c ${_lwip}/memp.c
  ${_lwip}/netif.c ${_lwip}/pbuf.c ${_lwip}/raw.c ${_lwip}/stats.c ${_lwip}/sys.c ${_lwip}/tcp.c
  ${_lwip}/tcp_in.c ${_lwip}/tcp_out.c ${_lwip}/timeouts.c ${_lwip}/udp.c
  ${_lwip}/ipv4/icmp.c ${_lwip}/ipv4/ip4.c ${_lwip}/ipv4/ip4_addr.c ${_lwip}/ipv4/ip4_frag.c
  ${_lwip}/ipv6/icmp6.c ${_lwip}/ipv6/inet6.c ${_lwip}/ipv6/ip6.c ${_lwip}/ipv6/ip6_addr.c
  ${_lwip}/ipv6/ip6_frag.c ${_lwip}/ipv6/mld6.c ${_lwip}/ipv6/nd6.c)
target_include_directories(sarn_lwip SYSTEM PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/../lwip/port ${CMAKE_CURRENT_LIST_DIR}/../lwip/upstream/src/include)
# Foreign code: its warnings are not the project's.
target_compile_options(sarn_lwip PRIVATE -w)
