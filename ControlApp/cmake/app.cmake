# The app's top: `AppContext` (one of each shared object the pages use), the scenes that make the
# windows and the tray icon, the QML modules of every area, the UI test harness and `sarnvpn`.
if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Test)
# QtTest gives every user the absolute build and source directories as macros, which only
# QFINDTESTDATA and QTEST_MAIN read (the tests here run under GoogleTest and use neither); without
# them the UI tests compile the same in every checkout, so the compiler cache serves other clones.
get_target_property(_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER _qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_qt_test_definitions})

add_library(sarn_app_context STATIC qt/app_context.cpp qt/app_context.hpp)
set_target_properties(sarn_app_context PROPERTIES AUTOMOC ON)
target_include_directories(sarn_app_context PUBLIC qt)
target_link_libraries(sarn_app_context PUBLIC sarn_app_core sarn_app_shell_qt sarn_app_connection_qt
  sarn_app_settings_qt sarn_app_web_qt sarn_app_firewall_qt sarn_app_guardian_qt sarn_app_traffic_qt sarn_app_esim_qt sarn_app_account_qt Qt6::Qml
  PRIVATE sarn_platform_notify)
sarn_warnings(sarn_app_context)
# The on-device model's llama.cpp backend where scripts/setup put llama.cpp; without it Ask stays
# unavailable and answers with the standard answers.
target_link_libraries(sarn_app_context PUBLIC sarn_platform_ask)
if(TARGET sarn_platform_llama)
  target_link_libraries(sarn_app_context PRIVATE sarn_platform_llama)
  target_compile_definitions(sarn_app_context PRIVATE SARN_APP_LLAMA=1)
endif()

# Every area's QML module, with the adapters it makes from an engine's AppContext.
set(SARN_APP_QML_MODULES sarn_qml_style sarn_qml_shell sarn_qml_settings sarn_qml_web sarn_qml_firewall sarn_qml_guardian
  sarn_qml_guardian_home sarn_qml_traffic sarn_qml_ask sarn_qml_esim sarn_qml_account sarn_qml_home sarn_qml_windows)
foreach(m IN LISTS SARN_APP_QML_MODULES)
  target_link_libraries(${m} PRIVATE sarn_app_context)
endforeach()
list(TRANSFORM SARN_APP_QML_MODULES APPEND plugin OUTPUT_VARIABLE SARN_APP_QML_PLUGINS)

add_library(sarn_app_qt STATIC
  qt/shell/scenes.cpp qt/shell/scenes.hpp
  qt/shell/qml_modules.cpp qt/shell/qml_modules.hpp)
set_target_properties(sarn_app_qt PROPERTIES AUTOMOC ON)
target_link_libraries(sarn_app_qt PUBLIC sarn_app_context sarn_app_windows_qt sarn_app_home_qt Qt6::Gui Qt6::Widgets
  Qt6::Qml Qt6::Quick Qt6::QuickControls2 PRIVATE ${SARN_APP_QML_PLUGINS})
sarn_warnings(sarn_app_qt)
qt_add_resources(sarn_app_qt app_resources PREFIX /sarnvpn BASE resources FILES resources/icons/sarnvpn.svg)

add_executable(sarnvpn app/main.cpp)
target_link_libraries(sarnvpn PRIVATE sarn_app_qt)
sarn_warnings(sarnvpn)
sarn_bundle_info(sarnvpn)
install(TARGETS sarnvpn DESTINATION bin)
configure_file(resources/sarnvpn.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/sarnvpn.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sarnvpn.desktop DESTINATION share/applications)
install(FILES resources/icons/sarnvpn.svg DESTINATION share/icons/hicolor/scalable/apps)

# The UI test harness: offscreen windows over fakes, screenshots into $SARN_SCREENSHOT_DIR.
add_library(sarn_app_ui_testing STATIC qt/testing/ui_harness.cpp qt/testing/ui_harness.hpp)
set_target_properties(sarn_app_ui_testing PROPERTIES AUTOMOC ON)
target_include_directories(sarn_app_ui_testing PUBLIC qt/testing)
target_link_libraries(sarn_app_ui_testing PUBLIC sarn_app_qt sarn_app_core_testing sarn_platform_kit_testing Qt6::Test GTest::gtest)
sarn_path_constants(sarn_app_ui_testing PRIVATE SARN_DEFAULT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
sarn_warnings(sarn_app_ui_testing)
