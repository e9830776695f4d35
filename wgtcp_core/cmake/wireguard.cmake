# WireGuard engine: keys, profile, record framing, the WireGuard protocol and the client peer.
find_package(OpenSSL 3 REQUIRED)

add_library(wgtcp_wireguard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/wg_peer.cpp)
target_include_directories(wgtcp_wireguard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_wireguard PUBLIC sarn_runtime sarn_asio OpenSSL::Crypto)
sarn_warnings(wgtcp_wireguard)

set(_wg_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
sarn_add_test(NAME wgtcp_wireguard_tests
  SOURCES ${_wg_tests}/crypto_test.cpp ${_wg_tests}/keys_test.cpp ${_wg_tests}/record_test.cpp
          ${_wg_tests}/config_test.cpp ${_wg_tests}/tunnel_test.cpp ${_wg_tests}/wg_peer_test.cpp
  LIBS wgtcp_wireguard)
sarn_add_test(NAME wgtcp_wireguard_interop_tests
  SOURCES ${_wg_tests}/interop_test.cpp
  LIBS wgtcp_wireguard
  LABELS interop
  TIMEOUT 120)
