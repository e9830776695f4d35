# The main window's sidebar and status line and the tray panel: the QML module SarnVPN.Windows
# over WindowState, and the tray icon's pictures.
if(SARN_FUZZ)
  return()
endif()

sarn_qml_module(sarn_qml_windows SarnVPN.Windows Windows
  SOURCES qt/window_state.cpp qt/window_state.hpp
  SINGLETONS StatusColors.qml
  QML MainContent.qml MenuBarPanel.qml)
target_link_libraries(sarn_qml_windows PRIVATE Qt6::QuickControls2)
target_link_libraries(sarn_app_qt PRIVATE sarn_qml_windowsplugin)
target_sources(sarn_app_qt PRIVATE qt/tray_icon.cpp qt/tray_icon.hpp)
qt_add_resources(sarn_app_qt window_resources PREFIX /sarnvpn BASE resources FILES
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
  SOURCES qt/tests/windows_ui_test.cpp
  LIBS sarn_app_ui_testing)
