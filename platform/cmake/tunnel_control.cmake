# The tunnel daemon's control socket: frame codec, records, server, client, saved configurations,
# and sarn-tunnelctl, the protocol's low-level tool.
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_tunnel_control STATIC
  src/tunnel_control/frame.cpp
  src/tunnel_control/protocol.cpp
  linux/tunnel_control/socket_file.cpp
  linux/tunnel_control/server.cpp
  linux/tunnel_control/client.cpp
  linux/tunnel_control/preferences_store.cpp)
target_include_directories(sarn_platform_tunnel_control
  PUBLIC include
  PRIVATE src/tunnel_control linux/tunnel_control)
target_link_libraries(sarn_platform_tunnel_control
  PUBLIC sarn_runtime sarn_asio nlohmann_json::nlohmann_json
  PRIVATE sarn_platform_files)
sarn_warnings(sarn_platform_tunnel_control)
if(SARN_FUZZ)
  target_compile_options(sarn_platform_tunnel_control PRIVATE -fsanitize=fuzzer-no-link)
endif()

# A scriptable daemon for tests of the server and of its clients.
add_library(sarn_platform_tunnel_control_testing INTERFACE)
target_include_directories(sarn_platform_tunnel_control_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_tunnel_control_testing INTERFACE sarn_platform_tunnel_control)

if(NOT SARN_FUZZ)
  add_executable(sarn-tunnelctl tools/sarn_tunnelctl.cpp)
  target_link_libraries(sarn-tunnelctl PRIVATE sarn_platform_tunnel_control sarn_platform_kit)
  sarn_warnings(sarn-tunnelctl)
  sarn_bundle_info(sarn-tunnelctl)
  install(TARGETS sarn-tunnelctl RUNTIME DESTINATION bin)
endif()

sarn_add_test(NAME platform_tunnel_control_tests
  SOURCES
    tests/tunnel_control/frame_test.cpp
    tests/tunnel_control/protocol_test.cpp
    tests/tunnel_control/preferences_store_test.cpp
    tests/tunnel_control/server_test.cpp
    tests/tunnel_control/client_test.cpp
    tests/tunnel_control/client_order_test.cpp
    tests/tunnel_control/tunnelctl_test.cpp
  LIBS sarn_platform_tunnel_control sarn_platform_tunnel_control_testing sarn_platform_kit_testing sarn_test_support
  DEPENDS sarn-tunnelctl
  DEFINITIONS SARN_TUNNELCTL_PATH="$<TARGET_FILE:sarn-tunnelctl>")

# Peers of other users: fork and setuid, so root only (they skip otherwise).
sarn_add_test(NAME platform_tunnel_control_peer_tests
  SOURCES tests/tunnel_control/peer_test.cpp
  LIBS sarn_platform_tunnel_control sarn_platform_tunnel_control_testing sarn_platform_kit_testing sarn_test_support
  LABELS integration)

sarn_add_fuzz(NAME fuzz_tunnel_control_request SOURCES fuzz/tunnel_control_request_fuzz.cpp
  LIBS sarn_platform_tunnel_control CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/tunnel_control_request)
sarn_add_fuzz(NAME fuzz_tunnel_control_reply SOURCES fuzz/tunnel_control_reply_fuzz.cpp
  LIBS sarn_platform_tunnel_control CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/tunnel_control_reply)
