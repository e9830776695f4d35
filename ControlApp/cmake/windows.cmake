# The main window's and the tray panel's rules without Qt: status caption and colour, the sidebar
# with its badges, the tray icon's symbol and the panel's rows; the tray icon's pictures and the
# QML module SarnVPN.Windows (sidebar, status line, panel).
sarn_app_area(windows USES style shell connection home)

sarn_app_core_library(sarn_app_windows STATIC
  core/src/windows/main_window_model.cpp
  core/src/windows/menu_bar_model.cpp)
target_link_libraries(sarn_app_windows PUBLIC sarn_app_shell sarn_app_home)

sarn_add_test(NAME app_windows_tests SOURCES core/tests/windows/windows_model_test.cpp
  LIBS sarn_app_windows sarn_app_core_testing sarn_platform_kit_testing)

if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)

add_library(sarn_app_windows_qt STATIC qt/windows/tray_icon.cpp qt/windows/tray_icon.hpp)
set_target_properties(sarn_app_windows_qt PROPERTIES AUTOMOC ON)
target_include_directories(sarn_app_windows_qt PUBLIC qt)
target_link_libraries(sarn_app_windows_qt PUBLIC sarn_app_windows sarn_app_style_qt sarn_app_shell_qt Qt6::Widgets)
sarn_warnings(sarn_app_windows_qt)
sarn_app_area_target(sarn_app_windows_qt)

sarn_qml_module(sarn_qml_windows SarnVPN.Windows Windows
  SOURCES qt/windows/window_state.cpp qt/windows/window_state.hpp
  SINGLETONS StatusColors.qml
  QML MainContent.qml MenuBarPanel.qml
  LIBS sarn_app_windows_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_windows window_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/app.badge.checkmark.svg
  resources/symbols/chart.bar.xaxis.svg
  resources/symbols/exclamationmark.shield.svg
  resources/symbols/globe.americas.svg
  resources/symbols/globe.svg
  resources/symbols/house.svg
  resources/symbols/person.crop.circle.svg
  resources/symbols/questionmark.circle.fill.svg
  resources/symbols/shield.lefthalf.filled.svg
  resources/symbols/shield.svg
  resources/symbols/simcard.svg)

sarn_add_test(NAME app_windows_ui_tests LABELS ui
  SOURCES qt/tests/windows/windows_ui_test.cpp
  LIBS sarn_app_ui_testing)
