# The app's Qt side: adapters and Qt implementations of the core's interfaces (qt/), the QML
# modules SarnVPN.Style and SarnVPN.Shell (qml/<Area>/, drawing only), and the scenes.
if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Svg Test)

add_library(sarn_app_qt STATIC
  qt/app_context.cpp qt/app_context.hpp
  qt/appearance.cpp qt/appearance.hpp
  qt/settings.cpp qt/settings.hpp
  qt/qt_main_queue.cpp qt/qt_main_queue.hpp
  qt/scenes.cpp qt/scenes.hpp
  qt/instance_channel.cpp qt/instance_channel.hpp
  qt/qml_modules.cpp qt/qml_modules.hpp)
set_target_properties(sarn_app_qt PROPERTIES AUTOMOC ON)
# The project's log has an emit(); Qt's keyword macros would rewrite it.
target_compile_definitions(sarn_app_qt PUBLIC QT_NO_KEYWORDS)
target_include_directories(sarn_app_qt PUBLIC qt)
target_link_libraries(sarn_app_qt PUBLIC sarn_app_core sarn_app_notify_relay Qt6::Gui Qt6::Widgets Qt6::Qml Qt6::Quick
  Qt6::QuickControls2 PRIVATE sarn_qml_styleplugin sarn_qml_shellplugin)
sarn_warnings(sarn_app_qt)
qt_add_resources(sarn_app_qt app_resources PREFIX /sarnvpn BASE resources FILES resources/icons/sarnvpn.svg)

# sarn_qml_module(target URI dir SOURCES … QML … SINGLETONS …): a static QML module whose files
# sit in qml/<dir>/ and appear under qrc:/qt/qml/<URI as a path>/ by their own names.
function(sarn_qml_module tgt uri dir)
  cmake_parse_arguments(M "" "" "SOURCES;QML;SINGLETONS" ${ARGN})
  set(files)
  foreach(f IN LISTS M_QML M_SINGLETONS)
    set(path qml/${dir}/${f})
    set_source_files_properties(${path} PROPERTIES QT_RESOURCE_ALIAS ${f})
    list(APPEND files ${path})
  endforeach()
  foreach(f IN LISTS M_SINGLETONS)
    set_source_files_properties(qml/${dir}/${f} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
  endforeach()
  qt_add_library(${tgt} STATIC)
  set_target_properties(${tgt} PROPERTIES AUTOMOC ON)
  qt_add_qml_module(${tgt} URI ${uri} VERSION 1.0 RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/qml/SarnVPN/${dir}
    QML_FILES ${files} SOURCES ${M_SOURCES})
  # Byte code only: compiling every binding to C++ costs most of the app's build time and buys
  # nothing these pages need.
  set_target_properties(${tgt} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS --only-bytecode)
  target_include_directories(${tgt} PRIVATE qt)
  target_compile_definitions(${tgt} PRIVATE QT_NO_KEYWORDS)
  target_link_libraries(${tgt} PRIVATE sarn_app_core Qt6::Quick Qt6::Qml)
endfunction()

sarn_qml_module(sarn_qml_style SarnVPN.Style Style
  SOURCES qt/theme.cpp qt/theme.hpp qt/symbol_item.cpp qt/symbol_item.hpp qt/soft_shadow_item.cpp qt/soft_shadow_item.hpp
  SINGLETONS TextStyles.qml
  QML StyledText.qml InsetListPage.qml GlassButton.qml PushButton.qml)
sarn_qml_module(sarn_qml_shell SarnVPN.Shell Shell
  SOURCES qt/shell_model.cpp qt/shell_model.hpp
  SINGLETONS Pages.qml
  QML ShellWindow.qml ShellMenuItem.qml MainWindow.qml SettingsWindow.qml PanelWindow.qml PagePlaceholder.qml)
target_link_libraries(sarn_qml_shell PRIVATE Qt6::QuickControls2)

# The UI test harness: offscreen windows over fakes, screenshots into $SARN_SCREENSHOT_DIR.
add_library(sarn_app_ui_testing STATIC qt/testing/ui_harness.cpp qt/testing/ui_harness.hpp)
set_target_properties(sarn_app_ui_testing PROPERTIES AUTOMOC ON)
target_include_directories(sarn_app_ui_testing PUBLIC qt/testing)
target_link_libraries(sarn_app_ui_testing PUBLIC sarn_app_qt sarn_app_core_testing sarn_platform_kit_testing Qt6::Test GTest::gtest)
target_compile_definitions(sarn_app_ui_testing PRIVATE SARN_DEFAULT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
sarn_warnings(sarn_app_ui_testing)

sarn_add_test(NAME app_shell_ui_tests LABELS ui
  SOURCES qt/tests/shell_ui_test.cpp qt/tests/style_ui_test.cpp qt/tests/qt_parts_test.cpp
  LIBS sarn_app_ui_testing)

sarn_add_test(NAME app_process_tests LABELS ui
  SOURCES qt/tests/app_process_test.cpp
  LIBS sarn_kit_foundation sarn_platform_kit_testing)
if(TARGET app_process_tests)
  target_compile_definitions(app_process_tests PRIVATE
    SARNVPN_BINARY="$<TARGET_FILE:sarnvpn>" SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}")
  add_dependencies(app_process_tests sarnvpn)
endif()
