# The Ask snapshot at the atlas's bounds plus 300 apps and 2,000 log rows, next to the atlas pass
# alone; and each Ask tool's call over that snapshot, next to copying it.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_ask_facts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../ask/facts_bench.cpp
  LIBS sarn_app_ask sarn_app_traffic sarn_app_core_testing sarn_platform_kit_testing fmt::fmt)
if(TARGET bench_ask_facts)
  # Naming a refusal reads the brand's protection profiles.
  sarn_bundle_info(bench_ask_facts)
endif()
