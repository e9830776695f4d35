# User-space TCP/IP stack (lwIP adapter), carrier streams and the carrier loop.

# lwIP itself: Debian's source package, fetched anew at each configure (scripts/fetch_lwip), compiled
# with the project's lwipopts.h (256 KiB buffers, window scaling). Debian's port supplies arch/cc.h.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch_lwip ${CMAKE_BINARY_DIR}/_deps/lwip
  OUTPUT_VARIABLE SARN_LWIP_TREE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _sarn_lwip_fetched)
if(NOT _sarn_lwip_fetched EQUAL 0)
  message(FATAL_ERROR "lwIP's source package could not be fetched (run scripts/setup)")
endif()
file(GLOB SARN_LWIP_SOURCES ${SARN_LWIP_TREE}/src/core/*.c ${SARN_LWIP_TREE}/src/core/ipv4/*.c
  ${SARN_LWIP_TREE}/src/core/ipv6/*.c)
add_library(sarn_lwip STATIC ${SARN_LWIP_SOURCES})
# The project's options first: Debian's port directory has a lwipopts.h of its own.
target_include_directories(sarn_lwip SYSTEM PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../lwip ${SARN_LWIP_TREE}/src/include
  ${SARN_LWIP_TREE}/port/include)
set_target_properties(sarn_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(wgtcp_netstack STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/netstack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/tcp_guard.cpp)
target_include_directories(wgtcp_netstack PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_netstack PUBLIC sarn_asio PRIVATE sarn_lwip)
sarn_warnings(wgtcp_netstack)

# The engine's test helpers, for its tests, the service's, the test server's and the benchmarks:
# a TUN device in a private network namespace whose kernel is the stack's TCP peer, namespaces and
# child processes, fixed keys and peers.
add_library(wgtcp_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/../testing/netns_harness.cpp)
target_include_directories(wgtcp_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../testing)
target_link_libraries(wgtcp_test_support PUBLIC wgtcp_netstack wgtcp_wireguard)
sarn_warnings(wgtcp_test_support)

sarn_add_test(NAME wgtcp_netstack_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/netstack_test.cpp
  LIBS wgtcp_netstack)

sarn_add_test(NAME wgtcp_netstack_kernel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/netstack_kernel_test.cpp
  LIBS wgtcp_test_support sarn_test_support
  LABELS integration TIMEOUT 300)

sarn_add_fuzz(NAME wgtcp_netstack_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz/netstack_fuzz.cpp
  LIBS wgtcp_netstack
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/../fuzz/netstack_corpus)

# Carrier streams: the SOCKS5 front's connections joined to the stack's sockets (on the WireGuard
# engine of wireguard.cmake).
add_library(wgtcp_streams STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/carrier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/channel_stream.cpp)
target_include_directories(wgtcp_streams PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_streams PUBLIC wgtcp_netstack wgtcp_wireguard sarn_runtime)
sarn_warnings(wgtcp_streams)

sarn_add_test(NAME wgtcp_carrier_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/carrier_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/stream_channel_test.cpp
  LIBS wgtcp_streams wgtcp_test_support sarn_test_support
  LABELS integration TIMEOUT 300)
