# Connection control without Qt: the tunnel controller with the VPN preferences and tunnel
# sessions it drives, status, statistics and Guardian polling; the client id, the remote
# configuration fetch and policy, WireGuard profile provisioning and the calls into the engines;
# its Linux side (the tunnel daemon's control socket, systemd and child-process activation) and
# the assembly that the app and `sarnvpn-ctl` share; and `sarnvpn-ctl`.
sarn_app_area(connection USES shell settings)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)

sarn_app_core_library(sarn_app_connection STATIC
  core/src/connection/client_id.cpp
  core/src/connection/config_fetch.cpp
  core/src/connection/config_policy.cpp
  core/src/connection/wgtcp_provisioning.cpp
  core/src/connection/connection_services.cpp
  core/src/connection/mac_tunnel_controller.cpp
  core/src/connection/tunnel_extension.cpp
  core/src/connection/tunnel_statistics.cpp
  core/src/connection/guardian_source.cpp)
# ss_config for its UTF-8 and white-space helpers only.
target_link_libraries(sarn_app_connection
  PUBLIC sarn_app_shell sarn_app_settings sarn_kit_foundation sarn_kit_guardian sarn_kit_localizer
    sarn_platform_http sarn_platform_tunnel_control sarn_runtime nlohmann_json::nlohmann_json
  PRIVATE ss_config OpenSSL::Crypto)

# The opener and the key generator through the engines' C interfaces.
sarn_app_core_library(sarn_app_connection_engines STATIC core/src/connection/engine_clients.cpp)
target_link_libraries(sarn_app_connection_engines
  PUBLIC sarn_app_connection
  PRIVATE sarn_kit_clients sarn_kit_wgtcp_client sarnsocket wgtcp)

# Doubles of the controller's surroundings (core/testing/include/sarnvpn/testing/fake_vpn_service.hpp).
add_library(sarn_app_connection_testing INTERFACE)
target_include_directories(sarn_app_connection_testing INTERFACE core/testing/include)
target_link_libraries(sarn_app_connection_testing INTERFACE sarn_app_connection sarn_app_core_testing)

sarn_add_test(NAME app_connctl_tests
  SOURCES core/tests/connection/client_id_test.cpp core/tests/connection/config_fetch_test.cpp
    core/tests/connection/config_policy_test.cpp core/tests/connection/wgtcp_provisioning_test.cpp
  LIBS sarn_app_connection sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_test_peers sarn_test_httplib sarn_test_support)

sarn_add_test(NAME app_tunnel_tests
  SOURCES core/tests/connection/tunnel_controller_test.cpp core/tests/connection/tunnel_status_test.cpp
    core/tests/connection/tunnel_extension_test.cpp
  LIBS sarn_app_connection sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

# The Guardian sources over the in-memory VPN service scripted from fixture files, and the
# first-party filter.
sarn_add_test(NAME app_guardian_source_tests
  SOURCES core/tests/connection/guardian_source_test.cpp
  LIBS sarn_app_connection sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

# The on-demand scan against the scoring stand-in on loopback (the endpoints are fixed per process).
if(NOT SARN_FUZZ)
  sarn_add_test(NAME app_guardian_scan_tests
    SOURCES core/tests/connection/guardian_scan_test.cpp
    LIBS sarn_app_connection sarn_app_connection_testing sarn_scoring_service sarn_platform_kit_testing
      sarn_test_support)
endif()

# The profile, made with the real key generator, run by the real service against the
# WireGuard-over-TCP test server in a network namespace (root).
sarn_add_test(NAME app_wgtcp_service_tests
  SOURCES core/tests/connection/wgtcp_provisioning_service_test.cpp
  LIBS sarn_app_connection_engines sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_test_peers sarn_test_httplib sarn_test_support sarn_kit_wgtcp_client wgtcp
  LABELS integration
  TIMEOUT 200
  INCLUDES ${PROJECT_SOURCE_DIR}/sarnsocket_wgtcp/testing
  DEFINITIONS WGTCP_TEST_SERVER_BIN="$<TARGET_FILE:wgtcp-test-server>"
  DEPENDS wgtcp-test-server)

sarn_add_fuzz(NAME fuzz_config_policy SOURCES core/fuzz/config_policy_fuzz.cpp LIBS sarn_app_connection
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/config_policy)
sarn_add_fuzz(NAME fuzz_config_valid SOURCES core/fuzz/config_valid_fuzz.cpp LIBS sarn_app_connection
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/config_valid)
sarn_add_fuzz(NAME fuzz_wgtcp_reply SOURCES core/fuzz/wgtcp_reply_fuzz.cpp LIBS sarn_app_connection
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/wgtcp_reply)
sarn_add_fuzz(NAME fuzz_guardian_replies SOURCES core/fuzz/guardian_replies_fuzz.cpp LIBS sarn_app_connection
  CORPUS ${PROJECT_SOURCE_DIR}/SarnVPNKit/fuzz/corpus/guardian_records)
sarn_add_fuzz(NAME fuzz_stats_reply SOURCES core/fuzz/stats_reply_fuzz.cpp LIBS sarn_app_connection
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/stats_reply)

if(SARN_FUZZ)
  return()
endif()
pkg_check_modules(SARN_APP_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# The controller's surroundings over the tunnel daemon's control socket, systemd and child processes.
sarn_app_core_library(sarn_app_connection_linux STATIC
  core/src/connection/daemon_tunnel_service.cpp
  core/src/connection/systemd_activator.cpp
  core/src/connection/child_process_activator.cpp)
target_link_libraries(sarn_app_connection_linux
  PUBLIC sarn_app_connection sarn_platform_tunnel_control sarn_runtime
  PRIVATE PkgConfig::SARN_APP_LIBSYSTEMD)

# The installed controller: the above with the connection-control services and the engines.
sarn_app_core_library(sarn_app_connection_stack STATIC core/src/connection/tunnel_stack.cpp)
target_link_libraries(sarn_app_connection_stack
  PUBLIC sarn_app_connection_linux sarn_app_connection sarn_app_settings
  PRIVATE sarn_app_connection_engines)

add_executable(sarnvpn-ctl ctl/main.cpp ctl/tunnel_commands.cpp ctl/tunnel_commands.hpp)
target_link_libraries(sarnvpn-ctl PRIVATE sarn_app_connection_stack sarn_app_connection_engines sarn_app_settings
  PkgConfig::SARN_APP_LIBSYSTEMD)
sarn_warnings(sarnvpn-ctl)
sarn_bundle_info(sarnvpn-ctl)
install(TARGETS sarnvpn-ctl DESTINATION bin)

add_library(sarn_app_connection_qt INTERFACE)
target_link_libraries(sarn_app_connection_qt INTERFACE sarn_app_connection_stack sarn_app_shell_qt)
sarn_app_area_target(sarn_app_connection_qt)

# A tunnel daemon for tests: the real control-socket server over the scripted handler, ready
# through NOTIFY_SOCKET, with counters and Guardian answers of its own.
add_executable(sarn-fake-tunneld core/testing/fake_tunneld.cpp)
target_link_libraries(sarn-fake-tunneld PRIVATE sarn_platform_tunnel_control_testing sarn_kit_guardian
  sarn_kit_foundation sarn_runtime PkgConfig::SARN_APP_LIBSYSTEMD)
target_include_directories(sarn-fake-tunneld PRIVATE core/testing/include)
sarn_warnings(sarn-fake-tunneld)
sarn_bundle_info(sarn-fake-tunneld)

sarn_add_test(NAME app_tunnel_linux_tests
  SOURCES core/tests/connection/daemon_tunnel_service_test.cpp core/tests/connection/child_process_activator_test.cpp
    core/tests/connection/guardian_source_daemon_test.cpp
  LIBS sarn_app_connection_linux sarn_app_connection_testing sarn_platform_tunnel_control_testing
    sarn_platform_kit_testing sarn_test_support
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# Activation against python3-dbusmock's systemd template on a private bus.
find_program(SARN_DBUSMOCK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
sarn_private_bus_test(NAME app_systemd_activator_tests
  SOURCES core/tests/connection/systemd_activator_test.cpp
  LIBS sarn_app_connection_linux sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support
    PkgConfig::SARN_APP_LIBSYSTEMD)
target_compile_definitions(app_systemd_activator_tests PRIVATE SARN_SYSTEM_PYTHON="${SARN_DBUSMOCK_PYTHON}")

# sarnvpn-ctl as a child process; configurations sealed by the core's test sealer.
sarn_add_test(NAME sarnvpn_ctl_tests
  SOURCES ctl/tests/ctl_test.cpp
  LIBS sarn_app_connection sarn_platform_secrets sarn_test_httplib ss_seal_test_util
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>"
  DEPENDS sarnvpn-ctl)

# sarnvpn-ctl's tunnel commands as child processes, against the fake daemon started through the
# tool's own child-process activation.
sarn_add_test(NAME sarnvpn_ctl_tunnel_tests
  SOURCES ctl/tests/ctl_tunnel_test.cpp
  LIBS sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support
  DEPENDS sarnvpn-ctl sarn-fake-tunneld
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The same commands against the real daemon in a network namespace, with the exit simulator.
# Over WireGuard over TCP too: a stand-in provisioning service and the test server in the exit.
sarn_add_test(NAME sarnvpn_ctl_tunneld_netns_tests
  SOURCES ctl/tests/ctl_tunneld_netns_test.cpp
  LIBS sarn_app_connection sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_httplib
    sarn_test_support sarn_tunnel_test_support sarn_app_connection_linux sarn_app_connection_testing
  LABELS integration
  TIMEOUT 300
  DEPENDS sarnvpn-ctl sarn-tunneld sarn-exitsim wgtcp-test-server
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>"
              SARN_WGTCP_SERVER="$<TARGET_FILE:wgtcp-test-server>")
