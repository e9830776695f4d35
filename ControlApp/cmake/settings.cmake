# The settings window's rules without Qt (tabs, stored choices, notification row, keyboard rows,
# the login item, the log viewer), the app's settings store and its keychain (the user's secret
# stores: Secret Service, else a private file); the QML module SarnVPN.Settings.
sarn_app_area(settings USES style shell)
find_package(nlohmann_json REQUIRED)

sarn_app_core_library(sarn_app_settings STATIC
  core/src/settings/settings_store.cpp
  core/src/settings/settings_model.cpp
  core/src/settings/desktop_entry.cpp
  core/src/settings/login_item.cpp
  core/src/settings/log_viewer_model.cpp
  core/src/settings/secret_keychain.cpp
  core/src/settings/app_defaults.cpp)
# ss_config for its UTF-8 and case helpers only.
target_link_libraries(sarn_app_settings
  PUBLIC sarn_app_shell sarn_platform_files sarn_platform_secrets sarn_kit_foundation sarn_kit_localizer
    nlohmann_json::nlohmann_json
  PRIVATE ss_config sarn_platform_kit sarn_runtime)

sarn_add_test(NAME app_settings_tests
  SOURCES core/tests/settings/settings_model_test.cpp core/tests/settings/login_item_test.cpp
    core/tests/settings/log_viewer_test.cpp
  LIBS sarn_app_settings sarn_app_core_testing sarn_platform_kit_testing sarn_test_support)

sarn_private_bus_test(NAME app_keychain_tests
  SOURCES core/tests/settings/keychain_test.cpp
  LIBS sarn_app_settings sarn_platform_secrets_testing sarn_platform_kit_testing)

sarn_add_fuzz(NAME fuzz_autostart_entry SOURCES core/fuzz/autostart_entry_fuzz.cpp LIBS sarn_app_settings
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/autostart_entry)

if(SARN_FUZZ)
  return()
endif()

add_library(sarn_app_settings_qt INTERFACE)
target_link_libraries(sarn_app_settings_qt INTERFACE sarn_app_settings sarn_app_shell_qt)
sarn_app_area_target(sarn_app_settings_qt)

sarn_qml_module(sarn_qml_settings SarnVPN.Settings Settings
  SOURCES qt/settings/settings_states.cpp qt/settings/settings_states.hpp
  QML SettingsView.qml GeneralSettings.qml DiagnosticsSettings.qml FormSection.qml SettingsToggle.qml
    RadioOption.qml
  LIBS sarn_app_settings_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_settings settings_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/gearshape.svg
  resources/symbols/stethoscope.svg
  resources/symbols/safari.svg)

sarn_add_test(NAME app_settings_ui_tests LABELS ui
  SOURCES qt/tests/settings/settings_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_test_httplib sarn_test_support)
