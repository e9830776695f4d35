# The refused-connection log and the Guardian centre: a merge of 100 events into a full log with
# its save next to writing the same bytes alone; the main thread's share of a 200-event poll next
# to decoding that snapshot alone. Same run, ratios.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_guardian_center
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../guardian/guardian_center_bench.cpp
  LIBS sarn_app_guardian sarn_app_connection_testing sarn_platform_files sarn_platform_kit_testing fmt::fmt)
