# The tunnel controller's statistics and Guardian polling next to a bare Unix-socket echo on the
# same beat, same run: process CPU per poll cycle.
if(NOT SARN_FUZZ)
  sarn_add_bench(NAME bench_tunnel_polling
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tunnel_control/polling_bench.cpp
    LIBS sarn_app_connection_linux sarn_app_shell sarn_platform_tunnel_control_testing sarn_kit_guardian)
endif()
