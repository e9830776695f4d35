# The tunnel controller: the VPN preferences and tunnel sessions it drives, activation of the tunnel
# service, status, statistics and Guardian polling (no Qt, no platform code); and its Linux side:
# the tunnel daemon's control socket, systemd and child-process activation, the assembly that the
# app and `sarnvpn-ctl` share.
find_package(nlohmann_json REQUIRED)

# The byte count formatter is the home page's (home.cmake).
add_library(sarn_app_tunnel STATIC
  core/src/mac_tunnel_controller.cpp
  core/src/tunnel_extension.cpp
  core/src/tunnel_statistics.cpp
  core/src/guardian_source.cpp)
target_include_directories(sarn_app_tunnel PUBLIC core/include)
# ss_config for its UTF-8 check only.
target_link_libraries(sarn_app_tunnel
  PUBLIC sarn_app_shell sarn_app_formatters sarn_kit_guardian sarn_kit_localizer sarn_kit_foundation
    sarn_platform_tunnel_control sarn_runtime nlohmann_json::nlohmann_json
  PRIVATE ss_config)
sarn_warnings(sarn_app_tunnel)
if(SARN_FUZZ)
  target_compile_options(sarn_app_tunnel PRIVATE -fsanitize=fuzzer-no-link)
endif()
target_link_libraries(sarn_app_core INTERFACE sarn_app_tunnel)

# Doubles of the controller's surroundings (core/testing/include/sarnvpn/testing/fake_vpn_service.hpp).
add_library(sarn_app_tunnel_testing INTERFACE)
target_include_directories(sarn_app_tunnel_testing INTERFACE core/testing/include)
target_link_libraries(sarn_app_tunnel_testing INTERFACE sarn_app_tunnel sarn_app_core_testing)

sarn_add_test(NAME app_tunnel_tests
  SOURCES core/tests/tunnel_controller_test.cpp core/tests/tunnel_status_test.cpp core/tests/tunnel_extension_test.cpp
  LIBS sarn_app_tunnel sarn_app_tunnel_testing sarn_platform_kit_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_stats_reply SOURCES core/fuzz/stats_reply_fuzz.cpp LIBS sarn_app_tunnel
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/stats_reply)

# ---- the Linux side ------------------------------------------------------------------------------
add_library(sarn_app_tunnel_queue STATIC core/src/loop_main_queue.cpp)
target_include_directories(sarn_app_tunnel_queue PUBLIC core/include)
sarn_warnings(sarn_app_tunnel_queue)

if(SARN_FUZZ)
  return()
endif()
pkg_check_modules(SARN_APP_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# The controller's surroundings over the tunnel daemon's control socket, systemd and child processes.
add_library(sarn_app_tunnel_linux STATIC
  core/src/daemon_tunnel_service.cpp
  core/src/systemd_activator.cpp
  core/src/child_process_activator.cpp)
target_include_directories(sarn_app_tunnel_linux PUBLIC core/include)
target_link_libraries(sarn_app_tunnel_linux
  PUBLIC sarn_app_tunnel sarn_platform_tunnel_control sarn_runtime
  PRIVATE PkgConfig::SARN_APP_LIBSYSTEMD)
sarn_warnings(sarn_app_tunnel_linux)

# The installed controller: the above with the connection-control services and the engines.
add_library(sarn_app_tunnel_stack STATIC core/src/tunnel_stack.cpp)
target_link_libraries(sarn_app_tunnel_stack
  PUBLIC sarn_app_tunnel_linux sarn_app_connctl
  PRIVATE sarn_app_engine_clients sarn_app_keychain)
sarn_warnings(sarn_app_tunnel_stack)
target_link_libraries(sarn_app_qt PUBLIC sarn_app_tunnel_stack)

# sarnvpn-ctl's tunnel commands.
target_sources(sarnvpn-ctl PRIVATE ctl/tunnel_commands.cpp ctl/tunnel_commands.hpp)
target_link_libraries(sarnvpn-ctl PRIVATE sarn_app_tunnel_stack sarn_app_tunnel_queue)

# A tunnel daemon for tests: the real control-socket server over the scripted handler, ready
# through NOTIFY_SOCKET, with counters and Guardian answers of its own.
add_executable(sarn-fake-tunneld core/testing/fake_tunneld.cpp)
target_link_libraries(sarn-fake-tunneld PRIVATE sarn_platform_tunnel_control_testing sarn_kit_guardian
  sarn_kit_foundation sarn_runtime PkgConfig::SARN_APP_LIBSYSTEMD)
sarn_warnings(sarn-fake-tunneld)
sarn_bundle_info(sarn-fake-tunneld)

sarn_add_test(NAME app_tunnel_linux_tests
  SOURCES core/tests/daemon_tunnel_service_test.cpp core/tests/child_process_activator_test.cpp
    core/tests/loop_main_queue_test.cpp
  LIBS sarn_app_tunnel_linux sarn_app_tunnel_queue sarn_app_tunnel_testing sarn_platform_tunnel_control_testing
    sarn_platform_kit_testing sarn_test_support
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# Activation against python3-dbusmock's systemd template on a private bus.
find_program(SARN_DBUSMOCK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
sarn_private_bus_test(NAME app_systemd_activator_tests
  SOURCES core/tests/systemd_activator_test.cpp
  LIBS sarn_app_tunnel_linux sarn_app_tunnel_testing sarn_platform_kit_testing sarn_test_support PkgConfig::SARN_APP_LIBSYSTEMD)
target_compile_definitions(app_systemd_activator_tests PRIVATE SARN_SYSTEM_PYTHON="${SARN_DBUSMOCK_PYTHON}")

# sarnvpn-ctl's tunnel commands as child processes, against the fake daemon started through the
# tool's own child-process activation.
sarn_add_test(NAME sarnvpn_ctl_tunnel_tests
  SOURCES ctl/tests/ctl_tunnel_test.cpp
  LIBS sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support
  DEPENDS sarnvpn-ctl sarn-fake-tunneld
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The same commands against the real daemon in a network namespace, with the exit simulator (from
# tools/, configured later).
sarn_add_test(NAME sarnvpn_ctl_tunneld_netns_tests
  SOURCES ctl/tests/ctl_tunneld_netns_test.cpp
  LIBS sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support sarn_tunnel_test_support
  LABELS integration
  TIMEOUT 300
  DEPENDS sarnvpn-ctl sarn-tunneld sarn-exitsim
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>")
