# wgtcp-test-server: the WireGuard-over-TCP server built from the engine's server half.
add_library(wgtcp_carrier_server STATIC wgtcp_server/src/carrier_server.cpp wgtcp_server/src/tun_offload.cpp)
target_include_directories(wgtcp_carrier_server PUBLIC wgtcp_server/include)
target_link_libraries(wgtcp_carrier_server PUBLIC wgtcp_server sarn_runtime)
sarn_warnings(wgtcp_carrier_server)

add_executable(wgtcp-test-server wgtcp_server/src/main.cpp)
target_link_libraries(wgtcp-test-server PRIVATE wgtcp_carrier_server)
sarn_warnings(wgtcp-test-server)

sarn_add_test(NAME wgtcp_carrier_server_tests
  SOURCES wgtcp_server/tests/carrier_server_test.cpp
  LIBS wgtcp_carrier_server wgtcp_test_support)

sarn_add_test(NAME wgtcp_test_server_netns_tests
  SOURCES wgtcp_server/tests/server_netns_test.cpp
  LIBS wgtcp_wireguard wgtcp_test_support
  LABELS interop
  TIMEOUT 120
  DEFINITIONS WGTCP_TEST_SERVER_BIN="$<TARGET_FILE:wgtcp-test-server>"
  DEPENDS wgtcp-test-server)

sarn_add_test(NAME wgtcp_tun_offload_tests
  SOURCES wgtcp_server/tests/tun_offload_test.cpp
  LIBS wgtcp_carrier_server)
