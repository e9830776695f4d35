# The packet-tunnel provider and the service that hosts it. The program that links this also links
# the tunnel core and the WireGuard-over-TCP service (or fakes of their C interfaces).
find_package(nlohmann_json REQUIRED)

add_library(sarn_tunnel_provider STATIC
  src/provider_log.cpp
  src/tun2socks_wrapper.cpp
  src/engine_threads.cpp
  src/tunnel_engines.cpp
  src/sarn_socket_packet_tunnel_provider.cpp
  src/provider_work.cpp
  src/guardian_work.cpp
  src/guardian_messages.cpp
  src/guardian_rule_merge.cpp
  src/guardian_notes.cpp
  src/tunnel_service.cpp
  src/tunnel_control.cpp
  src/wgtcp_profile_file.cpp)
target_include_directories(sarn_tunnel_provider PUBLIC include)
target_link_libraries(sarn_tunnel_provider
  PUBLIC sarn_platform_tunnel sarn_platform_files sarn_platform_http sarn_packet_bridge sarn_kit_foundation sarn_kit_guardian sarn_runtime
         nlohmann_json::nlohmann_json
  PRIVATE sarn_kit_clients sarn_kit_wgtcp_client ss_config)
sarn_warnings(sarn_tunnel_provider)

# The kit's recording fakes of the core's and the service's C interfaces stand in for the engines.
sarn_add_test(NAME tunnel_provider_tests
  SOURCES tests/provider_test.cpp tests/tun2socks_wrapper_test.cpp tests/provider_log_test.cpp
          tests/tunnel_service_test.cpp tests/tunnel_control_test.cpp tests/provider_work_test.cpp tests/guardian_work_test.cpp
  LIBS sarn_tunnel_provider sarn_platform_tunnel_testing sarn_platform_kit_testing sarn_kit_clients
       sarn_kit_wgtcp_client sarn_kit_fake_core sarn_kit_fake_wgtcp sarn_platform_http_testing sarn_test_peers
       sarn_test_httplib sarn_test_support sarn_tunnel_test_support
  INCLUDES tests)
