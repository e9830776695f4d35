# The firewall's records, their JSON form and the store of the shared firewall files; linked by the
# app, sarn-filterd and sarn-proxyd.
find_package(nlohmann_json REQUIRED)

add_library(sarn_firewall_model STATIC
  src/records.cpp
  src/first_party.cpp
  src/json.cpp
  src/firewall_store.cpp)
target_include_directories(sarn_firewall_model PUBLIC include)
target_link_libraries(sarn_firewall_model
  PUBLIC sarn_kit_foundation sarn_platform_files sarn_runtime
  PRIVATE nlohmann_json::nlohmann_json)
sarn_warnings(sarn_firewall_model)
if(SARN_FUZZ)
  # libFuzzer steers by the coverage of the code under test, so the library carries the counters too.
  target_compile_options(sarn_firewall_model PRIVATE -fsanitize=fuzzer-no-link)
endif()

if(NOT SARN_FUZZ)
  add_executable(sarn-fwctl tools/sarn_fwctl.cpp)
  target_link_libraries(sarn-fwctl PRIVATE sarn_firewall_model sarn_platform_notify nlohmann_json::nlohmann_json)
  sarn_warnings(sarn-fwctl)
  install(TARGETS sarn-fwctl DESTINATION bin)
endif()

sarn_add_test(NAME firewall_records_tests
  SOURCES tests/records_test.cpp tests/json_test.cpp tests/first_party_test.cpp
  LIBS sarn_firewall_model nlohmann_json::nlohmann_json)

sarn_add_test(NAME firewall_store_tests
  SOURCES tests/firewall_store_test.cpp
  LIBS sarn_firewall_model sarn_platform_kit_testing sarn_test_support
  DEFINITIONS SARN_FWCTL_TOOL="$<TARGET_FILE:sarn-fwctl>"
  DEPENDS sarn-fwctl)

sarn_add_fuzz(NAME fuzz_firewall_json SOURCES fuzz/firewall_json_fuzz.cpp LIBS sarn_firewall_model
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/firewall_json)
sarn_add_fuzz(NAME fuzz_firewall_first_party SOURCES fuzz/first_party_fuzz.cpp LIBS sarn_firewall_model
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/first_party)
