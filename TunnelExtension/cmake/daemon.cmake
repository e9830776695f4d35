# The daemon `sarn-tunneld`, with the real tunnel core and WireGuard-over-TCP service.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(sarn_tunnel_daemon STATIC src/daemon_support.cpp src/tunnel_daemon.cpp)
target_link_libraries(sarn_tunnel_daemon PUBLIC sarn_tunnel_provider PRIVATE PkgConfig::LIBSYSTEMD)
sarn_warnings(sarn_tunnel_daemon)

if(NOT SARN_FUZZ)
  add_executable(sarn-tunneld daemon/main.cpp)
  # The engines last: the kit clients before them need their symbols.
  target_link_libraries(sarn-tunneld PRIVATE
    sarn_tunnel_daemon sarn_tunnel_provider sarn_kit_clients sarn_kit_wgtcp_client sarnsocket wgtcp)
  sarn_warnings(sarn-tunneld)
  sarn_bundle_info(sarn-tunneld)
  # The engines are shared libraries of the project's own, installed in a directory of their own
  # that the daemon finds relative to itself.
  set_target_properties(sarn-tunneld PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/sarnvpn")
  install(TARGETS sarn-tunneld DESTINATION sbin)
  install(TARGETS sarnsocket wgtcp LIBRARY DESTINATION lib/sarnvpn)
  # The daemon reads its bundle property list beside itself.
  install(FILES ${SARN_INFO_PLIST} DESTINATION sbin)
  configure_file(systemd/sarn-tunneld.service.in ${CMAKE_CURRENT_BINARY_DIR}/sarn-tunneld.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sarn-tunneld.service DESTINATION lib/systemd/system)
endif()

# The tests' runner of sarn-tunneld and the namespaces with the exit it tunnels to.
if(NOT SARN_FUZZ)
  add_library(sarn_tunnel_test_support STATIC tests/support/daemon_runner.cpp tests/support/exit_world.cpp)
  target_include_directories(sarn_tunnel_test_support PUBLIC tests)
  target_link_libraries(sarn_tunnel_test_support
    PUBLIC sarn_base sarn_test_peers sarn_test_netns sarn_platform_kit_testing nlohmann_json::nlohmann_json
    PRIVATE sarn_test_support)
  sarn_warnings(sarn_tunnel_test_support)
endif()

# The provider under the support code takes the kit's fakes for the engines' C interfaces.
sarn_add_test(NAME tunnel_daemon_tests SOURCES tests/daemon_support_test.cpp LIBS sarn_tunnel_daemon
  sarn_platform_kit_testing sarn_kit_fake_core sarn_kit_fake_wgtcp)

# The daemon as a child in network namespaces, with the real core, the exit simulator and the
# WireGuard-over-TCP test server (from tools/, configured later).
sarn_add_test(NAME tunnel_daemon_netns_tests
  SOURCES tests/daemon_netns_test.cpp
  LIBS sarn_kit_foundation sarn_platform_kit_testing sarn_platform_tunnel_control sarn_test_support
       sarn_tunnel_test_support
  LABELS integration
  TIMEOUT 600
  DEPENDS sarn-tunneld sarn-exitsim wgtcp-test-server
  DEFINITIONS SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>"
              SARN_WGTCP_SERVER="$<TARGET_FILE:wgtcp-test-server>")

if(NOT SARN_FUZZ)
  # What `cmake --install` puts in place for the daemon, and its unit through systemd-analyze.
  add_test(NAME tunnel_daemon_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_check.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tunnel_daemon_install PROPERTIES LABELS unit TIMEOUT 120)

  # The whole VPN in three network namespaces, driven by sarn-tunnelctl (exit status 77: skipped).
  add_test(NAME tunnel_vpn_netns COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/vpn_netns.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tunnel_vpn_netns PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
endif()

sarn_add_fuzz(NAME fuzz_tunnel_exit_names
  SOURCES fuzz/exit_names_fuzz.cpp src/daemon_support.cpp ${PROJECT_SOURCE_DIR}/platform/linux/hosts_pinning.cpp
  LIBS sarn_runtime nlohmann_json::nlohmann_json PkgConfig::LIBSYSTEMD
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/exit_names
  INCLUDES include ${PROJECT_SOURCE_DIR}/platform/include)
