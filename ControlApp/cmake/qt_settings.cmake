# The settings window (SarnVPN.Settings) and the web sheets, privacy page, terms of use and
# "Manage on the web" row (SarnVPN.Web): their QML modules with the adapters they make, the
# symbols they draw, and their offscreen tests.
if(SARN_FUZZ)
  return()
endif()

sarn_qml_module(sarn_qml_settings SarnVPN.Settings Settings
  SOURCES qt/settings_states.cpp qt/settings_states.hpp
  QML SettingsView.qml GeneralSettings.qml DiagnosticsSettings.qml FormSection.qml SettingsToggle.qml
    RadioOption.qml SegmentedPicker.qml)
target_link_libraries(sarn_qml_settings PRIVATE Qt6::QuickControls2)

sarn_qml_module(sarn_qml_web SarnVPN.Web Web
  SOURCES qt/web_states.cpp qt/web_states.hpp
  QML WebSheet.qml WebSheetWindow.qml PrivacyPolicyView.qml TermsOfUseView.qml ManageOnWebRow.qml)
target_link_libraries(sarn_qml_web PRIVATE Qt6::QuickControls2)

target_link_libraries(sarn_app_qt PRIVATE sarn_qml_settingsplugin sarn_qml_webplugin)
qt_add_resources(sarn_app_qt settings_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/gearshape.svg
  resources/symbols/stethoscope.svg
  resources/symbols/safari.svg)

sarn_add_test(NAME app_settings_ui_tests LABELS ui
  SOURCES qt/tests/settings_ui_test.cpp qt/tests/web_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_test_httplib sarn_test_support)
