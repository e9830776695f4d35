# The kit's foundation: settings store, brand settings, widget and shield records, eSIM helpers.
find_package(nlohmann_json REQUIRED)

add_library(sarn_kit_foundation STATIC
  src/shared_defaults.cpp
  src/shared_defaults_writes.cpp
  src/shared_values.cpp
  src/shared_defaults_watch.cpp
  src/shared_keys.cpp
  src/brand_runtime.cpp
  src/calendar.cpp
  src/widget_records.cpp
  src/shield.cpp
  src/esim.cpp
  src/redaction.cpp)
target_include_directories(sarn_kit_foundation PUBLIC include)
target_link_libraries(sarn_kit_foundation PUBLIC sarn_platform_kit sarn_platform_files sarn_runtime nlohmann_json::nlohmann_json)
sarn_warnings(sarn_kit_foundation)
# Key material is supplied when building or installing, never committed: the sealing digest's value.
set(SARN_CONFIG_SEAL_CERT_SHA256 "" CACHE STRING "Pinned sealing-certificate digest (64 lower-case hex digits)")
target_compile_definitions(sarn_kit_foundation PRIVATE SARN_CONFIG_SEAL_CERT_SHA256="${SARN_CONFIG_SEAL_CERT_SHA256}")

if(NOT SARN_FUZZ)
  add_executable(sarn-defaults tools/sarn_defaults.cpp)
  target_link_libraries(sarn-defaults PRIVATE sarn_kit_foundation)
  sarn_warnings(sarn-defaults)
  install(TARGETS sarn-defaults DESTINATION bin)
endif()

sarn_add_test(NAME kit_foundation_tests
  SOURCES tests/shared_defaults_test.cpp tests/shared_defaults_process_test.cpp tests/brand_runtime_test.cpp
    tests/calendar_test.cpp tests/widget_records_test.cpp tests/shield_test.cpp tests/esim_test.cpp
    tests/redaction_test.cpp tests/shared_keys_test.cpp
  LIBS sarn_kit_foundation sarn_platform_kit_testing sarn_test_support
  DEFINITIONS SARN_DEFAULTS_TOOL="$<TARGET_FILE:sarn-defaults>"
  DEPENDS sarn-defaults)
if(NOT SARN_FUZZ)
  sarn_bundle_info(kit_foundation_tests)
  # The keys of SharedKeys appear in no other source.
  add_test(NAME kit_shared_keys_contract
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/shared_keys_check.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(kit_shared_keys_contract PROPERTIES LABELS unit TIMEOUT 60)
endif()

sarn_add_fuzz(NAME fuzz_shared_defaults SOURCES fuzz/shared_defaults_fuzz.cpp LIBS sarn_kit_foundation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/shared_defaults)
if(SARN_FUZZ)
  # libFuzzer steers by the coverage of the code under test, so the library carries the counters too.
  target_compile_options(sarn_kit_foundation PRIVATE -fsanitize=fuzzer-no-link)
endif()

sarn_add_fuzz(NAME fuzz_widget_records SOURCES fuzz/widget_records_fuzz.cpp LIBS sarn_kit_foundation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/widget_records)
