# Block decisions and list installation against plain containers holding the same names.
sarn_add_bench(NAME bench_blocklist
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/blocklist_bench.cpp
  LIBS ss_policy)
