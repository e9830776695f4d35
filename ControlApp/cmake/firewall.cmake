# The firewall controller without Qt: the shared firewall files and their notifications, the
# questions and their expiry, rule edits and answers, the Apps page's rows and the apps' names
# and icons from the desktop entries.
sarn_app_area(firewall USES shell settings connection)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

sarn_app_core_library(sarn_app_firewall STATIC
  core/src/firewall/apps_model.cpp
  core/src/firewall/apps_page_model.cpp
  core/src/firewall/app_directory.cpp
  core/src/firewall/ask_notifier.cpp
  core/src/firewall/live_mac_firewall.cpp)
target_link_libraries(sarn_app_firewall
  PUBLIC sarn_app_shell sarn_app_settings sarn_app_connection sarn_firewall_model sarn_platform_notify
  PRIVATE sarn_kit_guardian sarn_runtime ICU::i18n ICU::uc nlohmann_json::nlohmann_json)

sarn_add_test(NAME app_firewall_tests
  SOURCES core/tests/firewall/firewall_controller_test.cpp core/tests/firewall/rules_and_answers_test.cpp
    core/tests/firewall/apps_model_test.cpp core/tests/firewall/app_directory_test.cpp
    core/tests/firewall/firewall_process_test.cpp core/tests/firewall/apps_page_model_test.cpp
    core/tests/firewall/activation_test.cpp core/tests/firewall/ask_notifier_test.cpp
  LIBS sarn_app_firewall sarn_app_core_testing sarn_platform_notify_testing sarn_platform_kit_testing
    sarn_test_support nlohmann_json::nlohmann_json
  DEFINITIONS SARN_FWCTL_TOOL="$<TARGET_FILE:sarn-fwctl>"
  DEPENDS sarn-fwctl)

sarn_add_fuzz(NAME fuzz_desktop_entry SOURCES core/fuzz/desktop_entry_fuzz.cpp LIBS sarn_app_firewall
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/desktop_entry)

if(SARN_FUZZ)
  return()
endif()

# The installed controller with the services' configurations over systemd or child processes.
sarn_app_core_library(sarn_app_firewall_stack STATIC core/src/firewall/firewall_services.cpp)
target_link_libraries(sarn_app_firewall_stack PUBLIC sarn_app_firewall sarn_app_connection_linux)

# The configurations against python3-dbusmock's systemd template on a private bus.
sarn_private_bus_test(NAME app_firewall_services_tests
  SOURCES core/tests/firewall/firewall_services_test.cpp
  LIBS sarn_app_firewall_stack sarn_app_core_testing sarn_platform_kit_testing sarn_test_support
    PkgConfig::SARN_APP_LIBSYSTEMD)
target_compile_definitions(app_firewall_services_tests PRIVATE SARN_SYSTEM_PYTHON="${SARN_DBUSMOCK_PYTHON}")
sarn_path_constants(app_firewall_services_tests PRIVATE SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")
add_dependencies(app_firewall_services_tests sarn-fake-tunneld)

# The "appicon" image provider.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick)
add_library(sarn_app_firewall_qt STATIC qt/firewall/app_icon_provider.cpp qt/firewall/app_icon_provider.hpp)
target_include_directories(sarn_app_firewall_qt PUBLIC qt)
target_link_libraries(sarn_app_firewall_qt PUBLIC sarn_app_firewall_stack sarn_app_shell_qt Qt6::Gui Qt6::Quick)
sarn_warnings(sarn_app_firewall_qt)
sarn_app_area_target(sarn_app_firewall_qt)

sarn_qml_module(sarn_qml_firewall SarnVPN.Firewall Firewall
  SOURCES qt/firewall/apps_page_state.cpp qt/firewall/apps_page_state.hpp
  QML AppsPage.qml Section.qml ServiceCard.qml AppIcon.qml AppList.qml AppDetail.qml Picker.qml QuestionBar.qml
    AskSheetWindow.qml
  LIBS sarn_app_firewall_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_firewall firewall_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/app.dashed.svg
  resources/symbols/arrow.triangle.branch.svg
  resources/symbols/arrow.uturn.right.svg
  resources/symbols/bubble.left.and.text.bubble.right.svg
  resources/symbols/checkmark.shield.svg
  resources/symbols/checkmark.circle.fill.svg
  resources/symbols/lock.shield.fill.svg
  resources/symbols/lock.shield.svg
  resources/symbols/nosign.svg
  resources/symbols/questionmark.circle.svg
  resources/symbols/terminal.svg)

# The page in an offscreen window over the live controller and a fixture shared directory.
sarn_add_test(NAME app_firewall_ui_tests LABELS ui
  SOURCES qt/tests/firewall/apps_page_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_firewall)

# The question notifications through the process's notification client to the test notification
# server on a private session bus.
sarn_private_bus_test(NAME app_ask_notifications_tests
  SOURCES qt/tests/firewall/ask_notifications_test.cpp
  LIBS sarn_app_firewall_qt sarn_app_core_testing sarn_test_notify_server sarn_platform_kit_testing)
add_dependencies(app_ask_notifications_tests notify_server)

# A held flow of the real sarn-filterd answered from a notification of the test notification server
# (root, network namespaces, a private session bus).
sarn_private_bus_test(NAME app_ask_notifications_filterd_tests
  SOURCES qt/tests/firewall/ask_notifications_filterd_test.cpp
  LIBS sarn_app_firewall_qt sarn_app_core_testing sarn_test_notify_server sarn_filter_test_world
  LABELS integration
  TIMEOUT 300)
sarn_path_constants(app_ask_notifications_filterd_tests PRIVATE SARNVPN_BINARY="$<TARGET_FILE:sarnvpn>"
  SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}")
add_dependencies(app_ask_notifications_filterd_tests notify_server sarnvpn)

# The controller answering the real sarn-filterd in network namespaces (root).
sarn_add_test(NAME app_firewall_filterd_tests
  SOURCES core/tests/firewall/firewall_filterd_test.cpp
  LIBS sarn_app_firewall sarn_filter_test_world
  LABELS integration
  TIMEOUT 300)
