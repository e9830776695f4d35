# The Ask snapshot at the atlas's bounds plus 300 apps and 2,000 log rows, next to the atlas pass
# alone; and each Ask tool's call over that snapshot, next to copying it.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_ask_facts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../ask/facts_bench.cpp
  LIBS sarn_app_ask sarn_app_traffic sarn_app_core_testing sarn_platform_kit_testing fmt::fmt)
if(TARGET bench_ask_facts)
  # Naming a refusal reads the brand's protection profiles.
  sarn_bundle_info(bench_ask_facts)
endif()

# The Ask view fed one reply as 2,000 snapshots as fast as they arrive: frames per frame interval
# while it streams and after it ends, and main-thread time per snapshot against reading the same
# partial text alone, same run.
if(NOT SARN_FUZZ)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick)
  add_executable(bench_ask_view ${CMAKE_CURRENT_LIST_DIR}/../app/ask_view_bench.cpp)
  target_link_libraries(bench_ask_view PRIVATE sarn_app_ui_testing sarn_app_ask sarn_app_ask_json
    sarn_app_connection_testing)
  target_include_directories(bench_ask_view PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_ask_view)
  sarn_bundle_info(bench_ask_view)
endif()
