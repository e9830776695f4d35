# The Guardian area of the kit: records, message texts, context sentences, the first-party set and
# its counters, the scoring endpoints. It does not link the tunnel core; the core calls join
# SarnSocketClient (sarn_kit_clients) below.
find_package(nlohmann_json REQUIRED)

add_library(sarn_kit_guardian STATIC
  src/guardian/records.cpp
  src/guardian/message.cpp
  src/guardian/context_text.cpp
  src/guardian/host_text.cpp
  src/guardian/first_party.cpp
  src/guardian/first_party_current.cpp
  src/guardian/first_party_stats.cpp
  src/guardian/endpoints.cpp)
target_include_directories(sarn_kit_guardian PUBLIC include PRIVATE src)
# Service hosts are settings, never committed: the bundle keys "SarnScoringHost" and
# "SarnESIMStoreHost" win over these. An empty scoring host leaves scoring without endpoints.
set(SARN_SCORING_HOST "" CACHE STRING "Host of the scoring service (bundle key SarnScoringHost overrides)")
set(SARN_ESIM_STORE_HOST "" CACHE STRING "Host of the eSIM plan service (bundle key SarnESIMStoreHost overrides)")
target_compile_definitions(sarn_kit_guardian PRIVATE SARN_SCORING_HOST="${SARN_SCORING_HOST}"
  SARN_ESIM_STORE_HOST="${SARN_ESIM_STORE_HOST}")
# ss_config only for its text helpers (Unicode white space and case), until they move to a base library.
target_link_libraries(sarn_kit_guardian
  PUBLIC sarn_kit_localizer sarn_kit_foundation nlohmann_json::nlohmann_json PRIVATE ss_config)
sarn_warnings(sarn_kit_guardian)

# SarnSocketClient's Guardian calls.
target_sources(sarn_kit_clients PRIVATE src/guardian/sarn_socket_client_guardian.cpp)
target_link_libraries(sarn_kit_clients PUBLIC sarn_kit_guardian)

sarn_add_test(NAME kit_guardian_tests
  SOURCES tests/guardian/records_test.cpp tests/guardian/message_test.cpp tests/guardian/context_text_test.cpp
    tests/guardian/first_party_test.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing)
# The process-wide pieces (endpoints fixed at first use, the set's cache, the settings store).
sarn_add_test(NAME kit_guardian_process_tests
  SOURCES tests/guardian/first_party_current_test.cpp tests/guardian/first_party_stats_test.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing)

# The Guardian calls against the scripted core: what the real one cannot show.
sarn_add_test(NAME kit_guardian_client_tests SOURCES tests/guardian/client_fake_core_test.cpp
  LIBS sarn_kit_clients sarn_kit_fake_core sarn_platform_kit_testing)

# The Guardian calls against the real core on the exit simulator, relaying to a local HTTP server.
if(NOT SARN_FUZZ)
  find_package(CURL REQUIRED)
  pkg_check_modules(SARN_KIT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  sarn_add_test(NAME kit_guardian_core_tests
    SOURCES tests/guardian/client_core_test.cpp tests/guardian/first_party_core_test.cpp
    LIBS sarn_kit_clients ss_core sarn_exitsim CURL::libcurl PkgConfig::SARN_KIT_HTTPLIB TIMEOUT 120)
endif()

sarn_add_fuzz(NAME fuzz_first_party SOURCES fuzz/first_party_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/first_party)
sarn_add_fuzz(NAME fuzz_guardian_records SOURCES fuzz/guardian_records_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_records)
