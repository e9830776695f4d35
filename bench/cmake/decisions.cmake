# Flow decisions per second of sarn-proxyd's and sarn-filterd's providers with the settings snapshot,
# beside the same decisions reading the settings for every flow, in the same run.
if(NOT SARN_FUZZ)
  sarn_add_bench(NAME bench_flow_decisions
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/flow_decisions_bench.cpp
    LIBS sarn_proxy_daemon sarn_filter_core sarn_kit_foundation sarn_platform_kit_testing sarn_platform_process_testing)
endif()
