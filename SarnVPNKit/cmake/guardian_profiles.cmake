# Protection profiles: the records and catalogue, the profile store with its signed bodies and
# gzip reader, the geo map store. Bodies and the map live in the shared directory's
# "guardian-profiles"; fetches use the caller's HTTP session.
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
# ICU: the characters of identifiers and pasted host names, and the ASCII form of names.
find_package(ICU REQUIRED COMPONENTS uc)
# The verifying key of profile bodies is a setting, never committed: the bundle key
# "SarnProfileSigningKey" wins over this. Without a valid key every body is refused.
set(SARN_PROFILE_SIGNING_KEY "" CACHE STRING "Ed25519 public key of profile bodies, 64 hex digits")
target_sources(sarn_kit_guardian PRIVATE
  src/guardian/profile.cpp
  src/guardian/profile_store.cpp
  src/guardian/geo_store.cpp)
set_property(SOURCE src/guardian/profile_store.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS SARN_PROFILE_SIGNING_KEY="${SARN_PROFILE_SIGNING_KEY}")
target_link_libraries(sarn_kit_guardian PUBLIC sarn_platform_files sarn_platform_http
  PRIVATE ss_unseal OpenSSL::Crypto ZLIB::ZLIB ICU::uc)

if(NOT SARN_FUZZ)
  sarn_add_test(NAME kit_guardian_profile_tests
    SOURCES tests/guardian/profile_test.cpp tests/guardian/profile_store_test.cpp
    LIBS sarn_kit_guardian sarn_scoring_service sarn_platform_http sarn_platform_kit_testing sarn_test_support ss_testing_geo
      ZLIB::ZLIB)
endif()

# The sync against the real core, linked into the test process.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME kit_guardian_profile_core_tests SOURCES tests/guardian/profile_sync_core_test.cpp
    LIBS sarn_kit_clients ss_core ss_testing_geo sarn_scoring_service sarn_platform_kit_testing sarn_test_support)
endif()

sarn_add_fuzz(NAME fuzz_guardian_gzip SOURCES fuzz/guardian_gzip_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_gzip)
sarn_add_fuzz(NAME fuzz_guardian_geo_header SOURCES fuzz/guardian_geo_header_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_geo_header)
sarn_add_fuzz(NAME fuzz_guardian_catalogue SOURCES fuzz/guardian_catalogue_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_catalogue)
sarn_add_fuzz(NAME fuzz_guardian_custom_list SOURCES fuzz/guardian_custom_list_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_custom_list)
sarn_add_fuzz(NAME fuzz_guardian_signature SOURCES fuzz/guardian_signature_fuzz.cpp LIBS sarn_kit_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/guardian_signature)
