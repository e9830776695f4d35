# The local SOCKS5 front (CONNECT and UDP ASSOCIATE).
add_library(ss_socks5_wire STATIC src/socks5_wire.cpp)
target_link_libraries(ss_socks5_wire PUBLIC ss_base ss_config)
sarn_warnings(ss_socks5_wire)

sarn_add_test(NAME ss_socks5_wire_tests SOURCES tests/socks5_wire_test.cpp LIBS ss_socks5_wire)

sarn_add_fuzz(NAME fuzz_socks5_request SOURCES fuzz/socks5_request_fuzz.cpp LIBS ss_socks5_wire
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/socks5_request)

add_library(ss_front STATIC src/socks5.cpp src/socks5_udp.cpp)
target_link_libraries(ss_front PUBLIC ss_socks5_wire ss_mux ss_carriers ss_policy)
sarn_warnings(ss_front)

