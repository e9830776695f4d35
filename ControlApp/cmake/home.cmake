# The home page's rules without Qt: the connect dial, the region card, the rings layout and the
# session panel; its Qt side: the painted dial and the QML module SarnVPN.Home.
sarn_app_area(home USES style shell settings connection)

sarn_app_core_library(sarn_app_home STATIC
  core/src/home/dial_model.cpp
  core/src/home/region_card_model.cpp
  core/src/home/home_policy.cpp
  core/src/home/rings_home_model.cpp
  core/src/home/home_model.cpp)
target_link_libraries(sarn_app_home
  PUBLIC sarn_app_style sarn_app_shell sarn_app_settings sarn_app_connection sarn_kit_localizer
  PRIVATE sarn_kit_guardian sarn_runtime)

sarn_add_test(NAME app_home_tests
  SOURCES core/tests/home/dial_model_test.cpp core/tests/home/region_card_test.cpp
    core/tests/home/home_policy_test.cpp core/tests/home/rings_home_test.cpp core/tests/home/home_model_test.cpp
  LIBS sarn_app_home sarn_app_core_testing sarn_platform_kit_testing)

if(SARN_FUZZ)
  return()
endif()

# The dial's painter.
add_library(sarn_app_home_qt STATIC qt/home/dial_painter.cpp qt/home/dial_painter.hpp)
target_include_directories(sarn_app_home_qt PUBLIC qt)
target_link_libraries(sarn_app_home_qt PUBLIC sarn_app_home sarn_app_style_qt sarn_app_shell_qt)
sarn_warnings(sarn_app_home_qt)
sarn_app_area_target(sarn_app_home_qt)

sarn_qml_module(sarn_qml_home SarnVPN.Home Home
  SOURCES qt/home/dial_item.cpp qt/home/dial_item.hpp qt/home/region_card_state.cpp qt/home/region_card_state.hpp
          qt/home/home_state.cpp qt/home/home_state.hpp
  QML RegionCard.qml HomePage.qml RingsNav.qml SessionPanel.qml OfferTile.qml ProtectionRow.qml WorldDotsMap.qml
  LIBS sarn_app_home_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_home home_resources PREFIX /sarnvpn BASE resources FILES
  resources/brand/BrandDialMark.svg
  resources/symbols/arrow.down.circle.svg
  resources/symbols/arrow.down.svg
  resources/symbols/arrow.up.circle.svg
  resources/symbols/arrow.up.svg
  resources/symbols/checkmark.shield.fill.svg
  resources/symbols/checkmark.shield.svg
  resources/symbols/checkmark.svg
  resources/symbols/chevron.forward.svg
  resources/symbols/chevron.up.chevron.down.svg
  resources/symbols/clock.svg
  resources/symbols/exclamationmark.triangle.fill.svg
  resources/symbols/lock.fill.svg
  resources/symbols/phone.badge.plus.svg
  resources/symbols/power.svg
  resources/symbols/simcard.fill.svg)

sarn_add_test(NAME app_home_ui_tests LABELS ui
  SOURCES qt/tests/home/dial_ui_test.cpp qt/tests/home/region_card_ui_test.cpp qt/tests/home/home_ui_test.cpp
  LIBS sarn_app_ui_testing)
