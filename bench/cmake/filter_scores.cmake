# The filter's score cache (table, merge) and first-party set next to bare baselines in the same run.
if(NOT SARN_FUZZ)
  sarn_add_bench(NAME bench_protect_scores
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/protect_scores_bench.cpp
    LIBS sarn_filter_core sarn_kit_guardian sarn_platform_kit_testing)
endif()
