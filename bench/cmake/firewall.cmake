# The firewall files (decode, encode, save, locked updates across processes) and the notification
# centre's post-to-observer latency, each beside a baseline in the same run.
sarn_add_bench(NAME bench_firewall
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../firewall/firewall_bench.cpp
  LIBS sarn_firewall_model sarn_platform_notify sarn_platform_kit_testing)
if(NOT SARN_FUZZ)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(bench_firewall PRIVATE nlohmann_json::nlohmann_json)
endif()

# The app's firewall controller: a flows reload with the app rows' rebuild, and one app's
# destinations, beside the store's load of the same 3,000-flow file.
if(NOT SARN_FUZZ)
  sarn_add_bench(NAME bench_app_firewall
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../firewall/app_firewall_bench.cpp
    LIBS sarn_app_firewall sarn_app_core_testing sarn_platform_kit_testing)
endif()
