# The proxy's TCP relay (direct and through a SOCKS5 server) beside plain loopback and a client
# speaking SOCKS5 itself, in the same run.
if(TARGET sarn_proxy_relay)
  sarn_add_bench(NAME bench_proxy
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../proxy/proxy_bench.cpp
    LIBS sarn_proxy_relay sarn_test_peers)
endif()
