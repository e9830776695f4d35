# WireGuard engine: keys, profile, record framing, the WireGuard protocol and the client peer.
find_package(OpenSSL 3 REQUIRED)

add_library(wgtcp_wireguard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/messages.hpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/replay_window.hpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/rate_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/handshake_anon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/wg_peer.cpp)
target_include_directories(wgtcp_wireguard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_wireguard PUBLIC sarn_runtime sarn_asio OpenSSL::Crypto)
sarn_warnings(wgtcp_wireguard)

set(_wg_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
sarn_add_test(NAME wgtcp_wireguard_tests
  SOURCES ${_wg_tests}/crypto_test.cpp ${_wg_tests}/keys_test.cpp ${_wg_tests}/record_test.cpp
          ${_wg_tests}/config_test.cpp ${_wg_tests}/tunnel_test.cpp ${_wg_tests}/wg_peer_test.cpp
  LIBS wgtcp_wireguard wgtcp_test_support)
sarn_add_test(NAME wgtcp_wireguard_interop_tests
  SOURCES ${_wg_tests}/interop_test.cpp
  LIBS wgtcp_wireguard wgtcp_test_support
  LABELS interop
  TIMEOUT 120)

set(_wg_fuzz ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
sarn_add_fuzz(NAME wgtcp_record_fuzz SOURCES ${_wg_fuzz}/record_fuzz.cpp LIBS wgtcp_wireguard
  CORPUS ${_wg_fuzz}/corpus/record)
sarn_add_fuzz(NAME wgtcp_config_fuzz SOURCES ${_wg_fuzz}/config_fuzz.cpp LIBS wgtcp_wireguard
  CORPUS ${_wg_fuzz}/corpus/config)
# One target per WireGuard message type: initiation, response, cookie reply, transport data.
foreach(_wg_msg IN ITEMS 1_initiation 2_response 3_cookie 4_data)
  string(REGEX MATCH "^[0-9]" _wg_type ${_wg_msg})
  string(REGEX REPLACE "^[0-9]_" "" _wg_name ${_wg_msg})
  sarn_add_fuzz(NAME wgtcp_${_wg_name}_fuzz SOURCES ${_wg_fuzz}/message_fuzz.cpp LIBS wgtcp_wireguard
    CORPUS ${_wg_fuzz}/corpus/message DEFINITIONS WG_FUZZ_TYPE=${_wg_type})
endforeach()
if(SARN_FUZZ)
  # Coverage feedback from the library itself, not only from the harnesses.
  target_compile_options(wgtcp_wireguard PRIVATE -fsanitize=fuzzer-no-link)
endif()
