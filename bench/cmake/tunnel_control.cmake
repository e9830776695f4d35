# A "get-stats" round trip through the control-socket client and server next to a bare Unix-socket
# echo of the same bytes, same run.
sarn_add_bench(NAME bench_tunnel_control
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tunnel_control/round_trip_bench.cpp
  LIBS sarn_platform_tunnel_control sarn_platform_tunnel_control_testing)
