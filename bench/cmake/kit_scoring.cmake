# The score cache's file work next to a bare parse, dump and atomic write of the same file, and the
# scorer's batch next to a bare sort of the same flows; baselines in the same run.
sarn_add_bench(NAME bench_score_cache
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../kit/score_cache_bench.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing)
