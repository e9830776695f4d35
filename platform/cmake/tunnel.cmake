# The packet-tunnel platform: network settings and the host interface a provider calls; on Linux
# the TUN device, rtnetlink (libmnl), systemd-resolved (sd-bus), hosts pinning and the journal of
# changes that lets a crashed run be undone.
pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_tunnel STATIC
  linux/rtnetlink.cpp
  linux/tun_device.cpp
  linux/net_journal.cpp
  linux/resolved.cpp
  linux/tunnel_network.cpp
  linux/hosts_pinning.cpp)
target_include_directories(sarn_platform_tunnel PUBLIC include)
target_link_libraries(sarn_platform_tunnel
  PUBLIC sarn_runtime sarn_platform_tunnel_control nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::LIBMNL PkgConfig::LIBSYSTEMD)
sarn_warnings(sarn_platform_tunnel)

# The recording host double.
add_library(sarn_platform_tunnel_testing INTERFACE)
target_include_directories(sarn_platform_tunnel_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_tunnel_testing INTERFACE sarn_platform_tunnel)

if(NOT SARN_FUZZ)
  add_executable(sarn_resolved_stub tests/tools/resolved_stub.cpp)
  target_link_libraries(sarn_resolved_stub PRIVATE PkgConfig::LIBSYSTEMD)
  sarn_warnings(sarn_resolved_stub)
endif()

sarn_add_test(NAME platform_tunnel_tests
  SOURCES tests/tunnel_network_test.cpp tests/hosts_pinning_test.cpp
  LIBS sarn_platform_tunnel sarn_platform_kit_testing)

sarn_add_test(NAME platform_tunnel_netns_tests
  SOURCES tests/tunnel_network_netns_test.cpp
  LIBS sarn_platform_tunnel sarn_platform_kit_testing sarn_test_support sarn_test_netns
  LABELS integration
  TIMEOUT 300
  DEPENDS sarn_resolved_stub
  DEFINITIONS SARN_RESOLVED_STUB="$<TARGET_FILE:sarn_resolved_stub>")
