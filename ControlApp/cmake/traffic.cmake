# Traffic without Qt: the atlas of where this computer's traffic goes (destinations, countries,
# apps and refusals, merged every few seconds) and a day of throughput samples; the Timeline
# page's series and the apps-to-countries chart's geometry; the world maps' land resources, the
# Map page's model and camera, the travel globe's and the dotted map's geometry and the gate that
# lets the decorative views animate.
sarn_app_area(traffic USES style shell settings connection firewall guardian)

sarn_app_core_library(sarn_app_traffic STATIC
  core/src/traffic/traffic_atlas.cpp
  core/src/traffic/timeline.cpp
  core/src/traffic/sankey.cpp
  core/src/traffic/world_dots_data.cpp
  core/src/traffic/world_dots.cpp
  core/src/traffic/travel_globe.cpp
  core/src/traffic/animation_gate.cpp
  core/src/traffic/map_camera.cpp
  core/src/traffic/map_page.cpp)
target_link_libraries(sarn_app_traffic
  PUBLIC sarn_app_style sarn_app_shell sarn_app_connection sarn_firewall_model sarn_kit_localizer sarn_platform_kit
  PRIVATE sarn_kit_guardian sarn_runtime ss_config nlohmann_json::nlohmann_json)

sarn_add_test(NAME app_traffic_tests
  SOURCES core/tests/traffic/traffic_atlas_test.cpp core/tests/traffic/timeline_test.cpp
    core/tests/traffic/sankey_test.cpp
    core/tests/traffic/world_dots_data_test.cpp core/tests/traffic/world_dots_test.cpp
    core/tests/traffic/travel_globe_test.cpp core/tests/traffic/animation_gate_test.cpp
    core/tests/traffic/map_camera_test.cpp core/tests/traffic/map_page_test.cpp
  LIBS sarn_app_traffic sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_traffic_atlas SOURCES core/fuzz/traffic_atlas_fuzz.cpp LIBS sarn_app_traffic sarn_app_core_testing
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/traffic_atlas)
sarn_add_fuzz(NAME fuzz_world_dots SOURCES core/fuzz/world_dots_fuzz.cpp LIBS sarn_app_traffic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/world_dots)
sarn_add_fuzz(NAME fuzz_world_land SOURCES core/fuzz/world_land_fuzz.cpp LIBS sarn_app_traffic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/world_land)

if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui DBus Qml Quick QuickControls2)

# The land resources, made by sarn-worldmap from GSHHG's coarse shoreline; remade only when the
# tool or the data changes.
find_file(SARN_COASTLINE_SHP GSHHS_c_L1.shp PATHS /usr/share/cartopy/data/shapefiles/gshhs/c NO_DEFAULT_PATH REQUIRED)
set(SARN_LAND_DIR ${CMAKE_CURRENT_BINARY_DIR}/land)
add_custom_command(OUTPUT ${SARN_LAND_DIR}/world-dots.json ${SARN_LAND_DIR}/world-land.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SARN_LAND_DIR}
  COMMAND sarn-worldmap ${SARN_COASTLINE_SHP} ${SARN_LAND_DIR}/world-dots.json ${SARN_LAND_DIR}/world-land.json
  DEPENDS sarn-worldmap ${SARN_COASTLINE_SHP}
  COMMENT "Land resources from the coastline data"
  VERBATIM)
# GSHHG is LGPL-3+: its notice goes with the installed app.
install(FILES resources/licences/THIRD-PARTY-NOTICES DESTINATION share/doc/sarnvpn)

# The painted views (the decorative gate, the power profile, the land resources) and their items.
add_library(sarn_app_traffic_qt STATIC
  qt/traffic/land_resources.cpp qt/traffic/land_resources.hpp
  qt/traffic/power_profiles.cpp qt/traffic/power_profiles.hpp
  qt/traffic/paint_helpers.cpp qt/traffic/paint_helpers.hpp)
set_target_properties(sarn_app_traffic_qt PROPERTIES AUTOMOC ON)
target_include_directories(sarn_app_traffic_qt PUBLIC qt)
target_link_libraries(sarn_app_traffic_qt PUBLIC sarn_app_traffic sarn_app_style_qt sarn_app_shell_qt Qt6::Gui Qt6::DBus
  Qt6::Quick)
sarn_warnings(sarn_app_traffic_qt)
sarn_app_area_target(sarn_app_traffic_qt)

sarn_qml_module(sarn_qml_traffic SarnVPN.Traffic Traffic
  SOURCES qt/traffic/decorative_item.cpp qt/traffic/decorative_item.hpp
          qt/traffic/travel_globe_item.cpp qt/traffic/travel_globe_item.hpp
          qt/traffic/world_dots_item.cpp qt/traffic/world_dots_item.hpp
          qt/traffic/world_map_item.cpp qt/traffic/world_map_item.hpp
          qt/traffic/map_page_state.cpp qt/traffic/map_page_state.hpp
          qt/traffic/timeline_state.cpp qt/traffic/timeline_state.hpp qt/traffic/chart_items.cpp
          qt/traffic/chart_items.hpp
  QML TravelGlobe.qml WorldDotsRoutes.qml MacMapPage.qml MacTimelinePage.qml TimelineCard.qml TimeChart.qml
  LIBS sarn_app_traffic_qt sarn_app_style_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_traffic traffic_symbols PREFIX /sarnvpn BASE resources FILES
  resources/symbols/circle.fill.svg
  resources/symbols/globe.svg)
qt_add_resources(sarn_qml_traffic traffic_land PREFIX /sarnvpn/traffic BASE ${SARN_LAND_DIR} FILES
  ${SARN_LAND_DIR}/world-dots.json ${SARN_LAND_DIR}/world-land.json)

# Low-power mode against python3-dbusmock's power-profiles-daemon on a private bus.
find_program(SARN_DBUSMOCK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
sarn_private_bus_test(NAME app_traffic_power_tests
  SOURCES qt/tests/traffic/power_profiles_test.cpp
  LIBS sarn_app_traffic_qt sarn_platform_kit_testing sarn_test_support)
target_compile_definitions(app_traffic_power_tests PRIVATE SARN_SYSTEM_PYTHON="${SARN_DBUSMOCK_PYTHON}")

sarn_add_test(NAME app_traffic_ui_tests LABELS ui
  SOURCES qt/tests/traffic/timeline_ui_test.cpp
    qt/tests/traffic/decorative_views_ui_test.cpp qt/tests/traffic/map_page_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_traffic_qt sarn_app_traffic sarn_app_core_testing)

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
