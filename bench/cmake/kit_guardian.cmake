# The first-party set: matching next to a bare hash-set lookup of the same texts, and the current
# set on an unchanged store next to hashing the same texts; both baselines in the same run.
sarn_add_bench(NAME bench_first_party
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../kit/first_party_bench.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing)
