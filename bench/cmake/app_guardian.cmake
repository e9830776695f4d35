# The Guardian screens' rebuild: destination facts, every summary and the list's filters with a
# search, over 3,000 and 10,000 flows against a full score cache, next to decoding the same flow
# report in the same run.
sarn_add_bench(NAME bench_guardian_facts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../guardian/facts_bench.cpp
  LIBS sarn_app_guardian)
