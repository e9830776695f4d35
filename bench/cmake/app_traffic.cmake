# The traffic atlas: one pass at the bounds (400 tunnel rows, 3,000 firewall rows, 5,000 scores
# rewritten on disk before every pass, 2,000 log rows) next to parsing that score file alone.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_traffic_atlas
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../traffic/atlas_bench.cpp
  LIBS sarn_app_traffic sarn_app_connection sarn_app_core_testing sarn_platform_kit_testing fmt::fmt)

# The Timeline page at the atlas's bounds: a publish with its recompute and repaint next to one
# polyline of the same samples, and the frames drawn while nothing is published.
if(NOT SARN_FUZZ)
  add_executable(bench_timeline ${CMAKE_CURRENT_LIST_DIR}/../app/timeline_bench.cpp)
  target_link_libraries(bench_timeline PRIVATE sarn_app_ui_testing sarn_app_traffic sarn_app_core_testing)
  target_include_directories(bench_timeline PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_timeline)
  sarn_bundle_info(bench_timeline)
endif()
