# WireGuard-over-TCP service throughput: a download through the service's SOCKS5 front next to the
# direct path (root only; the script skips elsewhere). Run with:
#   cmake --build <dir> --target bench_wgtcp_service_throughput
if(NOT SARN_FUZZ)
  add_custom_target(bench_wgtcp_service_throughput
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wgtcp_service/service_throughput.sh ${CMAKE_BINARY_DIR}
    DEPENDS wgtcp-test-server wgtcp-service
    USES_TERMINAL)
endif()
