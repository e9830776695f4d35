# The tunnel daemon's once-a-second work: a "get-stats" round trip through the control socket next
# to a "status" round trip on the same connection, and the heartbeat's three-key store write next
# to a one-key write, over a realistic store; same run.
sarn_add_bench(NAME bench_tunnel_stats
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tunnel/stats_bench.cpp
  LIBS sarn_tunnel_provider sarn_platform_tunnel_control sarn_platform_tunnel_testing sarn_platform_kit_testing
       sarn_kit_clients sarn_kit_wgtcp_client sarn_kit_fake_core sarn_kit_fake_wgtcp sarn_tunnel_test_support)
if(NOT SARN_FUZZ)
  target_include_directories(bench_tunnel_stats PRIVATE ${PROJECT_SOURCE_DIR}/TunnelExtension/tests
    ${PROJECT_SOURCE_DIR}/runtime/testing/include)
endif()

# The whole tunnel against its stages, the direct path and shadowsocks (root only; the script skips
# elsewhere). Run with: cmake --build <dir> --target bench_tunnel_throughput
if(NOT SARN_FUZZ)
  add_custom_target(bench_tunnel_throughput
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/tunnel_throughput.sh ${CMAKE_BINARY_DIR}
    DEPENDS sarn-tunneld sarn-tunnelctl sarn-exitsim sarn-defaults sarn_bridge_run sarn_bridge_peers
    USES_TERMINAL)
endif()

# The app's Guardian poll: a "guardian-get" round trip through the control socket next to the bare
# core calls it wraps, with 200 recent events and 400 flows; same run.
sarn_add_bench(NAME bench_tunnel_guardian
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tunnel/guardian_bench.cpp
  LIBS sarn_tunnel_provider sarn_platform_tunnel_control sarn_platform_tunnel_testing sarn_platform_kit_testing
       sarn_kit_clients sarn_kit_wgtcp_client sarn_kit_fake_core sarn_kit_fake_wgtcp sarn_tunnel_test_support)
if(NOT SARN_FUZZ)
  target_include_directories(bench_tunnel_guardian PRIVATE ${PROJECT_SOURCE_DIR}/TunnelExtension/tests
    ${PROJECT_SOURCE_DIR}/runtime/testing/include)
endif()
