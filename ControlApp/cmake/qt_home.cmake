# The home page's Qt side: the desktop portal's appearance, the desktop's clipboard and opener, the
# painted dial, shadows and symbols (in sarn_app_qt), and the QML module SarnVPN.Home.
if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus Svg)

# What the QML modules paint with: shadows, symbols, the dial.
add_library(sarn_app_paint STATIC
  qt/soft_shadow.cpp qt/soft_shadow.hpp
  qt/symbols.cpp qt/symbols.hpp
  qt/dial_painter.cpp qt/dial_painter.hpp)
target_include_directories(sarn_app_paint PUBLIC qt)
target_link_libraries(sarn_app_paint PUBLIC sarn_app_home Qt6::Gui Qt6::Svg)
sarn_warnings(sarn_app_paint)
target_link_libraries(sarn_qml_style PRIVATE sarn_app_paint)

target_sources(sarn_app_qt PRIVATE
  qt/system_appearance.cpp qt/system_appearance.hpp
  qt/desktop_services_qt.cpp qt/desktop_services_qt.hpp)
target_link_libraries(sarn_app_qt PUBLIC Qt6::DBus sarn_app_paint PRIVATE sarn_qml_homeplugin)
qt_add_resources(sarn_app_qt home_resources PREFIX /sarnvpn BASE resources FILES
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

sarn_qml_module(sarn_qml_home SarnVPN.Home Home
  SOURCES qt/dial_item.cpp qt/dial_item.hpp qt/region_card_state.cpp qt/region_card_state.hpp
          qt/home_state.cpp qt/home_state.hpp
  QML RegionCard.qml HomePage.qml RingsNav.qml SessionPanel.qml OfferTile.qml ProtectionRow.qml WorldDotsMap.qml
      GuardianHomeCard.qml)
target_link_libraries(sarn_qml_home PRIVATE Qt6::QuickControls2 sarn_app_paint)

sarn_add_test(NAME app_home_ui_tests LABELS ui
  SOURCES qt/tests/dial_ui_test.cpp qt/tests/region_card_ui_test.cpp qt/tests/home_ui_test.cpp
  LIBS sarn_app_ui_testing)
# The desktop portal, clipboard and opener, against a test portal on a private session bus.
sarn_private_bus_test(NAME app_desktop_ui_tests LABELS ui
  SOURCES qt/tests/desktop_ui_test.cpp
  LIBS sarn_app_ui_testing)
set_target_properties(app_desktop_ui_tests PROPERTIES AUTOMOC ON)
