# The traffic atlas: one pass at the bounds (400 tunnel rows, 3,000 firewall rows, 5,000 scores
# rewritten on disk before every pass, 2,000 log rows) next to parsing that score file alone.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_traffic_atlas
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../traffic/atlas_bench.cpp
  LIBS sarn_app_traffic sarn_app_connection sarn_app_core_testing sarn_platform_kit_testing fmt::fmt)
