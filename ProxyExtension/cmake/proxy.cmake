# The transparent proxy: the route decision, the relays and the daemon `sarn-proxyd`.
if(NOT TARGET sarn_firewall_model)
  message(STATUS "ProxyExtension: the proxy needs FirewallModel; not built")
  return()
endif()

# The decision and the address helpers, free of sockets.
add_library(sarn_proxy_route STATIC src/route.cpp)
target_include_directories(sarn_proxy_route PUBLIC include)
target_link_libraries(sarn_proxy_route PUBLIC sarn_firewall_model sarn_platform_net)
sarn_warnings(sarn_proxy_route)

sarn_add_test(NAME proxy_route_tests SOURCES tests/route_test.cpp LIBS sarn_proxy_route)

# The relays: the SOCKS5 client and the TCP relay.
add_library(sarn_proxy_relay STATIC src/socks_exchange.cpp src/socks_client.cpp src/tcp_relay.cpp src/transparent_listener.cpp
  src/udp_relay.cpp)
target_include_directories(sarn_proxy_relay PUBLIC include)
target_link_libraries(sarn_proxy_relay PUBLIC sarn_proxy_route sarn_packet_bridge_wire sarn_runtime sarn_platform_net)
sarn_warnings(sarn_proxy_relay)

sarn_add_test(NAME proxy_relay_tests
  SOURCES tests/socks_client_test.cpp tests/tcp_relay_test.cpp tests/udp_relay_test.cpp
  LIBS sarn_proxy_relay sarn_test_peers sarn_test_support
  INCLUDES ${PROJECT_SOURCE_DIR}/packet_bridge/tests)

# The UDP relay behind real TPROXY rules in namespaces, both families.
if(NOT SARN_FUZZ)
  add_library(sarn_proxy_test_udp_world STATIC tests/support/udp_world.cpp)
  target_include_directories(sarn_proxy_test_udp_world PUBLIC tests)
  target_link_libraries(sarn_proxy_test_udp_world PUBLIC sarn_test_netns sarn_test_support)
  sarn_warnings(sarn_proxy_test_udp_world)
endif()
sarn_add_test(NAME proxy_udp_netns_tests SOURCES tests/udp_relay_netns_test.cpp
  LIBS sarn_proxy_relay sarn_proxy_test_udp_world sarn_test_peers sarn_test_netns sarn_test_support
  LABELS integration
  INCLUDES ${PROJECT_SOURCE_DIR}/packet_bridge/tests)

sarn_add_fuzz(NAME proxy_socks_fuzz
  SOURCES fuzz/socks_fuzz.cpp src/socks_exchange.cpp ${PROJECT_SOURCE_DIR}/packet_bridge/src/socks5_wire.cpp
          ${PROJECT_SOURCE_DIR}/packet_bridge/src/packet.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
  LIBS sarn_base sarn_asio
  INCLUDES include ${PROJECT_SOURCE_DIR}/packet_bridge/include)

# The packet wiring: chains, the take rule and the local routes.
add_library(sarn_proxy_rules STATIC src/proxy_rules.cpp)
target_include_directories(sarn_proxy_rules PUBLIC include)
target_link_libraries(sarn_proxy_rules PUBLIC sarn_platform_netfilter sarn_platform_tunnel sarn_platform_net sarn_runtime)
sarn_warnings(sarn_proxy_rules)

sarn_add_test(NAME proxy_rules_tests SOURCES tests/proxy_rules_test.cpp tests/path_monitor_test.cpp
  LIBS sarn_proxy_rules sarn_proxy_relay sarn_platform_path sarn_platform_netfilter_testing sarn_test_peers sarn_test_netns
       sarn_test_support
  LABELS integration
  INCLUDES ${PROJECT_SOURCE_DIR}/packet_bridge/tests)

# The provider and the daemon.
include(GNUInstallDirs)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
add_library(sarn_proxy_resolver STATIC src/direct_resolver.cpp)
target_include_directories(sarn_proxy_resolver PUBLIC include)
target_link_libraries(sarn_proxy_resolver PUBLIC sarn_asio PRIVATE sarn_platform_net PkgConfig::CARES)
sarn_warnings(sarn_proxy_resolver)

sarn_add_test(NAME proxy_resolver_tests SOURCES tests/direct_resolver_test.cpp
  LIBS sarn_proxy_resolver sarn_platform_kit_testing sarn_test_support)

add_library(sarn_proxy_daemon STATIC src/transparent_proxy_provider.cpp src/proxy_daemon.cpp)
target_include_directories(sarn_proxy_daemon PUBLIC include)
target_link_libraries(sarn_proxy_daemon
  PUBLIC sarn_proxy_relay sarn_proxy_rules sarn_proxy_resolver sarn_firewall_flows sarn_platform_path sarn_platform_tunnel
  PRIVATE sarn_kit_foundation sarn_platform_kit)
sarn_warnings(sarn_proxy_daemon)

if(NOT SARN_FUZZ)
  sarn_firewall_daemon(sarn-proxyd sarn_proxy_daemon SARN_PROXYD_PATH)
  sarn_unit_check(proxy_daemon_unit ${CMAKE_CURRENT_BINARY_DIR}/sarn-proxyd.service)
endif()

sarn_add_test(NAME proxy_provider_tests SOURCES tests/transparent_proxy_provider_test.cpp
  LIBS sarn_proxy_daemon sarn_kit_foundation sarn_platform_kit_testing sarn_platform_notify_testing sarn_platform_process_testing
       sarn_test_support)

# The daemon as a child in the filter's namespace world.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME proxy_daemon_netns_tests
    SOURCES tests/proxyd_netns_test.cpp
    LIBS sarn_filter_test_world sarn_test_peers
    LABELS integration
    TIMEOUT 600)
  add_dependencies(proxy_daemon_netns_tests sarn-proxyd)
  sarn_path_constants(proxy_daemon_netns_tests PRIVATE SARN_PROXYD="$<TARGET_FILE:sarn-proxyd>")
endif()
