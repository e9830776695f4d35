# What both firewall daemons run on: the netfilter flow reader and the daemon base (bundle, shared
# settings store, app identity, signals, cleanup).
if(NOT TARGET sarn_firewall_model)
  message(STATUS "FirewallFlows: the daemon base needs FirewallModel; only the flow identity is built")
  return()
endif()
include(GNUInstallDirs)

add_library(sarn_firewall_flows STATIC src/netfilter_flows.cpp src/daemon_base.cpp)
target_include_directories(sarn_firewall_flows PUBLIC include)
target_link_libraries(sarn_firewall_flows
  PUBLIC sarn_flow_identity sarn_firewall_model sarn_platform_notify sarn_platform_netfilter sarn_platform_daemon sarn_runtime
  PRIVATE sarn_kit_foundation sarn_platform_kit)
sarn_warnings(sarn_firewall_flows)

sarn_add_test(NAME firewall_flows_tests
  SOURCES tests/refused_flows_test.cpp
  LIBS sarn_firewall_flows sarn_platform_netfilter_testing)

# sarn_firewall_daemon(NAME LIBRARY PATH_VARIABLE): the program NAME (daemon/main.cpp over LIBRARY)
# of the filter or the proxy, with the bundle property list and its systemd unit
# (systemd/NAME.service.in, which names the installed program @PATH_VARIABLE@).
function(sarn_firewall_daemon name library pathVariable)
  add_executable(${name} daemon/main.cpp)
  target_link_libraries(${name} PRIVATE ${library})
  # The project's programs are trusted only where they are installed.
  target_compile_definitions(${name} PRIVATE
    SARN_INSTALL_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}" SARN_INSTALL_SBINDIR="${CMAKE_INSTALL_FULL_SBINDIR}")
  sarn_warnings(${name})
  sarn_bundle_info(${name})
  install(TARGETS ${name} DESTINATION ${CMAKE_INSTALL_SBINDIR})
  set(${pathVariable} ${CMAKE_INSTALL_FULL_SBINDIR}/${name})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/systemd/${name}.service.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.service DESTINATION lib/systemd/system)
endfunction()

# The daemons' hardened units: accepted by systemd-analyze verify, rated at most 6.0 by its security
# check (9.6 without the hardening).
function(sarn_unit_check name unit)
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/FirewallFlows/tests/unit_check.sh ${unit} 60)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 60)
endfunction()
