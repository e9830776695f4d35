# Remote scoring in the Guardian area: settings, scores, replies, the score cache and the scorer.
# Its sources join the Guardian library; the cache writes through the shared-file helper and the
# scorer's requests go through the one HTTP client.
target_sources(sarn_kit_guardian PRIVATE
  src/guardian/score.cpp
  src/guardian/score_settings.cpp
  src/guardian/score_reply.cpp
  src/guardian/score_cache.cpp
  src/guardian/scorer.cpp)
target_link_libraries(sarn_kit_guardian PUBLIC sarn_platform_files sarn_platform_http)

sarn_add_test(NAME kit_guardian_scoring_tests
  SOURCES tests/guardian/score_test.cpp tests/guardian/score_reply_test.cpp tests/guardian/score_cache_test.cpp
    tests/guardian/scorer_test.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing sarn_test_support)

# The scorer's requests through the real core, started in this process on the exit simulator,
# to the local scoring service over https.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME kit_guardian_scoring_core_tests SOURCES tests/guardian/scorer_core_test.cpp
    LIBS sarn_kit_clients ss_core sarn_exitsim sarn_exitsim_mux sarn_scoring_service sarn_platform_http_testing
      sarn_platform_kit_testing sarn_test_support
    TIMEOUT 120)
endif()

sarn_add_fuzz(NAME fuzz_guardian_score_reply SOURCES fuzz/guardian_score_reply_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_score_reply)
sarn_add_fuzz(NAME fuzz_guardian_scan_report SOURCES fuzz/guardian_scan_report_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_scan_report)
sarn_add_fuzz(NAME fuzz_guardian_score_cache SOURCES fuzz/guardian_score_cache_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_score_cache)
