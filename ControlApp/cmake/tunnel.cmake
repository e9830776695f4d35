# The tunnel controller: the VPN preferences and tunnel sessions it drives, activation of the tunnel
# service, status, statistics and Guardian polling (no Qt, no platform code); and its Linux side:
# the tunnel daemon's control socket, systemd and child-process activation, the assembly that the
# app and `sarnvpn-ctl` share.
find_package(nlohmann_json REQUIRED)

# The byte count formatter belongs with the home page's targets; until they are here it is built
# on its own, from the same files.
if(NOT TARGET sarn_app_formatters)
  add_library(sarn_app_formatters STATIC core/src/byte_count_formatter.cpp)
  target_include_directories(sarn_app_formatters PUBLIC core/include)
  sarn_warnings(sarn_app_formatters)
  target_link_libraries(sarn_app_core INTERFACE sarn_app_formatters)
  sarn_add_test(NAME app_formatter_tests SOURCES core/tests/byte_count_formatter_test.cpp LIBS sarn_app_formatters)
endif()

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
