# Server half of the WireGuard-over-TCP engine: inner addressing, peer registry, message engine,
# listener list.
add_library(wgtcp_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/server/addressing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/server/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/server/peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/server/engine.cpp)
target_link_libraries(wgtcp_server PUBLIC wgtcp_wireguard)
sarn_warnings(wgtcp_server)

sarn_add_test(NAME wgtcp_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/server_addressing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/server_listener_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/server_peers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/server_engine_test.cpp
  LIBS wgtcp_server wgtcp_test_support)
