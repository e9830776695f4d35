# Traffic policy: block lists, the block decision, user and automatic rules, protection profiles,
# block history and statistics, the geo map, the flow table and the block-list refresh task.
find_package(ICU REQUIRED COMPONENTS uc)

add_library(ss_policy STATIC
  src/blocklist.cpp
  src/blocklist_list.cpp
  src/blocklist_rules.cpp
  src/blocklist_profiles.cpp
  src/blocklist_history.cpp
  src/blocklist_refresh.cpp
  src/geo.cpp
  src/flows.cpp
  src/policy_text.cpp)
target_include_directories(ss_policy PUBLIC include)
target_link_libraries(ss_policy PUBLIC ss_base ss_config sarn_runtime sarn_asio nlohmann_json::nlohmann_json PRIVATE ICU::uc)
sarn_warnings(ss_policy)

# Test support shared with the kit's tests: the geo map builder.
add_library(ss_testing_geo INTERFACE)
target_include_directories(ss_testing_geo INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)

sarn_add_test(NAME ss_policy_tests
  SOURCES
    tests/blocklist_list_test.cpp
    tests/blocklist_decision_test.cpp
    tests/blocklist_rules_test.cpp
    tests/blocklist_profiles_test.cpp
    tests/blocklist_history_test.cpp
    tests/geo_test.cpp
    tests/flows_test.cpp
  LIBS ss_policy ss_testing_geo)

sarn_add_fuzz(NAME blocklist_doc_fuzz SOURCES fuzz/blocklist_doc_fuzz.cpp LIBS ss_policy
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/blocklist_doc)
sarn_add_fuzz(NAME geo_map_fuzz SOURCES fuzz/geo_map_fuzz.cpp LIBS ss_policy
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/geo_map)
sarn_add_fuzz(NAME dechunk_fuzz SOURCES fuzz/dechunk_fuzz.cpp LIBS ss_policy
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/dechunk)

# The refresh task against a SOCKS5 front on loopback relaying to a cpp-httplib server.
if(NOT SARN_FUZZ)
  pkg_check_modules(SARN_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  sarn_add_test(NAME ss_policy_refresh_tests
    SOURCES tests/blocklist_refresh_test.cpp
    LIBS ss_policy ss_testing_geo PkgConfig::SARN_HTTPLIB sarn_test_support)
endif()

# The policy through the core's SOCKS5 front on loopback.
sarn_add_test(NAME ss_policy_front_tests SOURCES tests/policy_front_test.cpp LIBS ss_policy ss_testing_geo ss_front ss_test_support)
