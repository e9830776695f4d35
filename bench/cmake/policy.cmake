# Block decisions and list installation against plain containers holding the same names.
sarn_add_bench(NAME bench_blocklist
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/blocklist_bench.cpp
  LIBS ss_policy)

# Geo lookups against a bare binary search over the same sorted ranges.
sarn_add_bench(NAME bench_geo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/geo_bench.cpp
  LIBS ss_policy)
