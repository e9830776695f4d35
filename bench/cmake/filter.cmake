# What sarn-filterd adds to a connect: a warm app, a new process per connect and 8 parallel
# connectors, each against the same connects without the filter in the same run (root only; it
# skips elsewhere). Run with: cmake --build <dir> --target bench_filter_connect
if(NOT SARN_FUZZ)
  add_executable(sarn_filter_connect_bench src/filter_connect_bench.cpp)
  target_link_libraries(sarn_filter_connect_bench PRIVATE sarn_filter_test_world)
  sarn_warnings(sarn_filter_connect_bench)
  add_custom_target(bench_filter_connect COMMAND sarn_filter_connect_bench USES_TERMINAL)
endif()

# The protect lists: build from large bodies, match against a bare hash-set lookup.
if(NOT SARN_FUZZ)
  find_package(ZLIB REQUIRED)
  sarn_add_bench(NAME bench_protect_lists
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/protect_lists_bench.cpp
    LIBS sarn_filter_core sarn_platform_kit_testing ZLIB::ZLIB)
endif()
