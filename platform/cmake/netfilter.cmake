# Flows and their processes: sock_diag and /proc (ProcessInspector), netfilter queues and log
# groups, and iptables-nft rules. The filter and the proxy daemons build on these.
pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(LIBNFQUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)
pkg_check_modules(LIBNFLOG REQUIRED IMPORTED_TARGET libnetfilter_log)

add_library(sarn_platform_process STATIC src/process_token.cpp linux/process_inspector.cpp)
target_include_directories(sarn_platform_process PUBLIC include)
target_link_libraries(sarn_platform_process PUBLIC sarn_base PRIVATE PkgConfig::LIBMNL)
sarn_warnings(sarn_platform_process)

# The in-memory ProcessInspector (platform/testing/include/platform/testing/fake_process_inspector.hpp).
add_library(sarn_platform_process_testing INTERFACE)
target_include_directories(sarn_platform_process_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_process_testing INTERFACE sarn_platform_process)

add_library(sarn_platform_netfilter STATIC linux/netfilter_socket.cpp linux/netfilter_queue.cpp linux/netfilter_log.cpp linux/iptables.cpp)
target_include_directories(sarn_platform_netfilter PUBLIC include)
target_link_libraries(sarn_platform_netfilter PUBLIC sarn_base
  PRIVATE PkgConfig::LIBMNL PkgConfig::LIBNFQUEUE PkgConfig::LIBNFLOG)
sarn_warnings(sarn_platform_netfilter)

# Helpers for tests of rule scripts (platform/testing/include/platform/testing/rule_scripts.hpp).
add_library(sarn_platform_netfilter_testing INTERFACE)
target_include_directories(sarn_platform_netfilter_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_netfilter_testing INTERFACE sarn_platform_netfilter)

sarn_add_test(NAME platform_process_tests
  SOURCES tests/process_inspector_test.cpp
  LIBS sarn_platform_process sarn_platform_kit_testing sarn_test_support)

sarn_add_test(NAME platform_iptables_tests
  SOURCES tests/iptables_script_test.cpp
  LIBS sarn_platform_netfilter)

# Queues, log groups and rules in network namespaces of the test's own (root).
sarn_add_test(NAME platform_netfilter_netns_tests
  SOURCES tests/netfilter_netns_test.cpp
  LIBS sarn_platform_netfilter sarn_test_support sarn_test_netns
  LABELS integration
  TIMEOUT 300)
if(NOT SARN_FUZZ)
  # The same lookups as an ordinary user: sock_diag and /proc need no privilege for one's own flows.
  add_test(NAME platform_process_tests.unprivileged
    COMMAND sh -c "if [ \"$(id -u)\" = 0 ]; then exec setpriv --reuid 65534 --regid 65534 --clear-groups \"$0\" \"$@\"; else exec \"$0\" \"$@\"; fi"
            $<TARGET_FILE:platform_process_tests> --gtest_filter=ProcessInspectorTest.FindsThe*:ProcessInspectorTest.NamesA*
    WORKING_DIRECTORY /)
  set_tests_properties(platform_process_tests.unprivileged PROPERTIES LABELS unit TIMEOUT 120)
endif()
