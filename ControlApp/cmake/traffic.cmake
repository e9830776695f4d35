# Traffic without Qt: the atlas of where this computer's traffic goes (destinations, countries,
# apps and refusals, merged every few seconds) and a day of throughput samples; the Timeline
# page's series and the apps-to-countries chart's geometry.
sarn_app_area(traffic USES style shell settings connection firewall guardian)

sarn_app_core_library(sarn_app_traffic STATIC
  core/src/traffic/traffic_atlas.cpp
  core/src/traffic/timeline.cpp
  core/src/traffic/sankey.cpp)
target_link_libraries(sarn_app_traffic
  PUBLIC sarn_app_shell sarn_app_connection sarn_firewall_model
  PRIVATE sarn_kit_guardian sarn_runtime ss_config)

sarn_add_test(NAME app_traffic_tests
  SOURCES core/tests/traffic/traffic_atlas_test.cpp core/tests/traffic/timeline_test.cpp
    core/tests/traffic/sankey_test.cpp
  LIBS sarn_app_traffic sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_traffic_atlas SOURCES core/fuzz/traffic_atlas_fuzz.cpp LIBS sarn_app_traffic sarn_app_core_testing
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/traffic_atlas)

if(SARN_FUZZ)
  return()
endif()

# No Qt implementation yet.
add_library(sarn_app_traffic_qt INTERFACE)
target_link_libraries(sarn_app_traffic_qt INTERFACE sarn_app_traffic)
sarn_app_area_target(sarn_app_traffic_qt)

# The atlas over its real sources: the fake tunnel daemon, the score cache and the firewall's flows
# file in a temporary shared directory, the refusal log on disk.
sarn_add_test(NAME app_traffic_sources_tests
  SOURCES core/tests/traffic/traffic_atlas_sources_test.cpp
  LIBS sarn_app_traffic sarn_app_firewall sarn_app_guardian sarn_app_connection_linux sarn_app_connection_testing
    sarn_platform_notify_testing sarn_platform_tunnel_control_testing sarn_platform_kit_testing sarn_test_support
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/firewall
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The atlas against the real daemon in a network namespace, with the exit simulator.
sarn_add_test(NAME app_traffic_netns_tests
  SOURCES core/tests/traffic/traffic_atlas_tunneld_netns_test.cpp
  LIBS sarn_app_traffic sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support
    sarn_tunnel_test_support sarn_app_connection_linux sarn_app_connection_testing
  LABELS integration
  TIMEOUT 300
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/ctl/tests
  DEPENDS sarnvpn-ctl sarn-tunneld sarn-exitsim
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>")

# The Timeline page: its QML module, the adapter it makes from its engine's AppContext and the
# painted charts.
sarn_qml_module(sarn_qml_traffic SarnVPN.Traffic Traffic
  SOURCES qt/traffic/timeline_state.cpp qt/traffic/timeline_state.hpp qt/traffic/chart_items.cpp
    qt/traffic/chart_items.hpp
  QML MacTimelinePage.qml TimelineCard.qml TimeChart.qml
  LIBS sarn_app_traffic_qt sarn_app_style_qt Qt6::QuickControls2)

sarn_add_test(NAME app_traffic_ui_tests LABELS ui
  SOURCES qt/tests/traffic/timeline_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_traffic sarn_app_core_testing)
