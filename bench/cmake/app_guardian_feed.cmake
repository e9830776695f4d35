# One poll of the home card's feed over 3,000 flows, 5,000 cached scores and 200 log rows, next to
# decoding the same flow report in the same run.
sarn_add_bench(NAME bench_guardian_feed
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../guardian/feed_bench.cpp
  LIBS sarn_app_guardian_rules sarn_platform_kit_testing)
