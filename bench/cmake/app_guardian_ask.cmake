# The question engine: all five answers over 5,000 flows and a full score cache, next to building
# the per-destination facts of the same report in the same run.
sarn_add_bench(NAME bench_guardian_ask
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../guardian/ask_bench.cpp
  LIBS sarn_app_guardian_ask)
# A refusal's text may name a protection profile, which reads the brand's settings.
if(TARGET bench_guardian_ask)
  target_compile_definitions(bench_guardian_ask PRIVATE SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}")
endif()
