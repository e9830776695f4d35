# Packet bridge throughput: a download through TUN, bridge and SOCKS5 server next to the direct path
# (root only; the script skips elsewhere). Run with: cmake --build <dir> --target bench_bridge_throughput
if(NOT SARN_FUZZ)
  add_custom_target(bench_bridge_throughput
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bridge/bridge_throughput.sh ${CMAKE_BINARY_DIR}
    DEPENDS sarn_bridge_run sarn_bridge_peers
    USES_TERMINAL)
endif()
