# What the filter and the proxy know about a flow: the app that opened it (SourceAppIdentity over
# the platform's ProcessInspector) and the host it goes to (names from DNS answers).
add_library(sarn_flow_identity STATIC
  src/own_programs.cpp
  src/flatpak_info.cpp
  src/source_app_identity.cpp
  src/flow_packet.cpp
  src/host_names.cpp)
target_include_directories(sarn_flow_identity PUBLIC include)
target_link_libraries(sarn_flow_identity PUBLIC sarn_platform_process PRIVATE sarn_packet_bridge_wire)
sarn_warnings(sarn_flow_identity)
if(SARN_FUZZ)
  # libFuzzer steers by the coverage of the code under test, so the library carries the counters too.
  target_compile_options(sarn_flow_identity PRIVATE -fsanitize=fuzzer-no-link)
endif()

sarn_add_test(NAME flow_identity_tests
  SOURCES tests/source_app_identity_test.cpp tests/flatpak_info_test.cpp tests/host_names_test.cpp
          tests/flow_packet_test.cpp
  LIBS sarn_flow_identity sarn_platform_process_testing sarn_packet_bridge_wire)
if(NOT SARN_FUZZ)
  target_include_directories(flow_identity_tests PRIVATE tests)
endif()

sarn_add_fuzz(NAME fuzz_flow_packet SOURCES fuzz/flow_packet_fuzz.cpp LIBS sarn_flow_identity
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/flow_packet)
sarn_add_fuzz(NAME fuzz_dns_answers SOURCES fuzz/dns_answers_fuzz.cpp LIBS sarn_flow_identity
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/dns_answers)
sarn_add_fuzz(NAME fuzz_flatpak_info SOURCES fuzz/flatpak_info_fuzz.cpp LIBS sarn_flow_identity
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/flatpak_info)
