# The proxy's relays beside their baselines in the same run: the TCP relay (direct, and through a
# SOCKS5 server against curl's own SOCKS5), and UDP round trips through the direct relay.
if(NOT SARN_FUZZ)
  sarn_add_bench(NAME bench_proxy
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../proxy/proxy_bench.cpp
    LIBS sarn_proxy_relay sarn_proxy_test_udp_world sarn_test_peers)
endif()
