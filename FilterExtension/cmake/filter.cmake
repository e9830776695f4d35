# The filter provider, its decision and the daemon `sarn-filterd` on the netfilter queue.
if(NOT TARGET sarn_firewall_model)
  message(STATUS "FilterExtension: the filter needs FirewallModel; not built")
  return()
endif()
include(GNUInstallDirs)

find_package(ZLIB REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(sarn_filter_core STATIC src/flow_decision.cpp src/filter_data_provider.cpp src/filter_rules_source.cpp
  src/filter_questions.cpp src/filter_flow_log.cpp src/filter_protect_settings.cpp src/protect_lists.cpp
  src/protect_first_party.cpp src/protect_score_file.cpp src/protect_scorer.cpp src/name_table.cpp)
target_include_directories(sarn_filter_core PUBLIC include)
target_link_libraries(sarn_filter_core
  PUBLIC sarn_flow_identity sarn_firewall_model sarn_platform_notify sarn_platform_http sarn_runtime nlohmann_json::nlohmann_json
  PRIVATE sarn_kit_guardian sarn_platform_tunnel_control ZLIB::ZLIB)
sarn_warnings(sarn_filter_core)

# The daemon.
add_library(sarn_filter_daemon STATIC src/filter_rules.cpp src/filter_daemon.cpp)
target_include_directories(sarn_filter_daemon PUBLIC include)
target_link_libraries(sarn_filter_daemon
  PUBLIC sarn_filter_core sarn_firewall_flows sarn_platform_netfilter sarn_platform_daemon
  PRIVATE sarn_kit_foundation sarn_platform_kit)
sarn_warnings(sarn_filter_daemon)

if(NOT SARN_FUZZ)
  sarn_firewall_daemon(sarn-filterd sarn_filter_daemon SARN_FILTERD_PATH)
  sarn_unit_check(filter_daemon_unit ${CMAKE_CURRENT_BINARY_DIR}/sarn-filterd.service)
endif()

sarn_add_test(NAME filter_core_tests
  SOURCES tests/flow_decision_test.cpp tests/filter_data_provider_test.cpp tests/protect_lists_test.cpp
  LIBS sarn_filter_core ZLIB::ZLIB sarn_platform_kit_testing sarn_platform_notify_testing sarn_platform_process_testing
       sarn_test_support)

# The scorer against the local scoring service, the score cache file (also with the kit's writer in
# a second process) and the first-party set.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME filter_scorer_tests
    SOURCES tests/protect_scorer_test.cpp tests/protect_score_file_test.cpp tests/protect_first_party_test.cpp
    LIBS sarn_filter_core sarn_kit_guardian sarn_scoring_service sarn_platform_kit_testing sarn_test_support)
endif()

# The protect lists from what the kit's profile store fetched and wrote (its own scoring service:
# the kit's endpoints are fixed at first use in a process).
if(NOT SARN_FUZZ)
  sarn_add_test(NAME filter_protect_lists_kit_tests
    SOURCES tests/protect_lists_kit_test.cpp
    LIBS sarn_filter_core sarn_kit_guardian sarn_scoring_service sarn_platform_kit_testing sarn_test_support)
endif()

sarn_add_test(NAME filter_daemon_tests
  SOURCES tests/filter_rules_test.cpp
  LIBS sarn_filter_daemon sarn_platform_netfilter_testing)

# The daemon as a child in network namespaces, with curl copies as apps and dnsmasq as DNS.
if(NOT SARN_FUZZ)
  # The daemon's namespace world: for its own tests, the proxy's and the connect benchmark.
  add_library(sarn_filter_test_world OBJECT tests/support/filterd_world.cpp)
  target_include_directories(sarn_filter_test_world PUBLIC tests)
  target_link_libraries(sarn_filter_test_world PUBLIC sarn_firewall_model sarn_platform_notify
    sarn_platform_kit_testing sarn_kit_foundation sarn_test_support sarn_test_netns)
  sarn_path_constants(sarn_filter_test_world PUBLIC SARN_FILTERD="$<TARGET_FILE:sarn-filterd>")
  add_dependencies(sarn_filter_test_world sarn-filterd)
  sarn_warnings(sarn_filter_test_world)

  sarn_add_test(NAME filter_daemon_netns_tests
    SOURCES tests/filterd_netns_test.cpp tests/support/scripted_asker.cpp
    LIBS sarn_filter_test_world
    LABELS integration
    TIMEOUT 600)
  # Protect-only mode with the kit's profile store, and the names of literal addresses.
  sarn_add_test(NAME filter_protect_netns_tests
    SOURCES tests/filterd_protect_netns_test.cpp
    LIBS sarn_filter_test_world sarn_kit_guardian
    LABELS integration
    TIMEOUT 300)
endif()

if(SARN_FUZZ)
  target_compile_options(sarn_filter_core PRIVATE -fsanitize=fuzzer-no-link)
endif()
sarn_add_fuzz(NAME fuzz_protect_lists SOURCES fuzz/protect_lists_fuzz.cpp LIBS sarn_filter_core sarn_platform_kit_testing
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/protect_lists)
sarn_add_fuzz(NAME fuzz_protect_scores SOURCES fuzz/protect_scores_fuzz.cpp LIBS sarn_filter_core
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/protect_scores)
