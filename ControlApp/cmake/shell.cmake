# The shell's rules without Qt: pages, navigation, menu commands, the main queue, signals, the
# desktop's clipboard and URL opener, byte counts, and the interfaces of the controllers the windows
# observe (tunnel, firewall, questions, Guardian); its Qt side: the main queue on Qt's loop, the
# settings store and appearance as windows see them, the desktop portal, the single-instance
# channel, the notification relay's host, and the QML module SarnVPN.Shell.
sarn_app_area(shell USES style)

sarn_app_core_library(sarn_app_shell STATIC
  core/src/shell/navigation.cpp
  core/src/shell/desktop_services.cpp
  core/src/shell/byte_count_formatter.cpp
  core/src/shell/loop_main_queue.cpp
  core/src/shell/main_hop.cpp
  core/src/shell/app_services.cpp)
target_link_libraries(sarn_app_shell PUBLIC sarn_app_style sarn_kit_foundation sarn_kit_localizer sarn_firewall_model)

# Doubles of the app's interfaces (core/testing/include/sarnvpn/testing/): a manual-time main queue,
# fake tunnel controllers, services and desktop.
add_library(sarn_app_core_testing INTERFACE)
target_include_directories(sarn_app_core_testing INTERFACE core/testing/include)
target_link_libraries(sarn_app_core_testing INTERFACE sarn_app_shell)

sarn_add_test(NAME app_shell_tests
  SOURCES core/tests/shell/shell_test.cpp core/tests/shell/byte_count_formatter_test.cpp
    core/tests/shell/desktop_services_test.cpp
    core/tests/shell/loop_main_queue_test.cpp
  LIBS sarn_app_shell sarn_app_core_testing sarn_platform_kit_testing sarn_test_support)

if(SARN_FUZZ)
  return()
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui DBus Network Qml Quick QuickControls2)

# The notification relay's host (the app's, and sarn-notify-relay's on its own): the desktop
# notification client and the spool relay on the session bus, named after the brand.
add_library(sarn_app_notify_relay STATIC qt/shell/notification_relay_host.cpp qt/shell/notification_relay_host.hpp)
target_include_directories(sarn_app_notify_relay PUBLIC qt)
target_link_libraries(sarn_app_notify_relay PUBLIC sarn_platform_desktop_notifications sarn_kit_foundation)
sarn_warnings(sarn_app_notify_relay)
sarn_app_area_target(sarn_app_notify_relay)

add_executable(sarn-notify-relay relay/main.cpp)
target_link_libraries(sarn-notify-relay PRIVATE sarn_app_notify_relay)
sarn_warnings(sarn-notify-relay)
sarn_bundle_info(sarn-notify-relay)
install(TARGETS sarn-notify-relay DESTINATION bin)

add_library(sarn_app_shell_qt STATIC
  qt/shell/appearance.cpp qt/shell/appearance.hpp
  qt/shell/system_appearance.cpp qt/shell/system_appearance.hpp
  qt/shell/settings.cpp qt/shell/settings.hpp
  qt/shell/qt_main_queue.cpp qt/shell/qt_main_queue.hpp
  qt/shell/instance_channel.cpp qt/shell/instance_channel.hpp
  qt/shell/desktop_services_qt.cpp qt/shell/desktop_services_qt.hpp
  qt/shell/desktop_app_notifications.cpp qt/shell/desktop_app_notifications.hpp)
set_target_properties(sarn_app_shell_qt PROPERTIES AUTOMOC ON)
# The project's log has an emit(); Qt's keyword macros would rewrite it.
target_compile_definitions(sarn_app_shell_qt PUBLIC QT_NO_KEYWORDS)
target_include_directories(sarn_app_shell_qt PUBLIC qt)
target_link_libraries(sarn_app_shell_qt PUBLIC sarn_app_shell sarn_app_style_qt sarn_app_notify_relay
  sarn_platform_kit Qt6::Gui Qt6::DBus Qt6::Network Qt6::Qml)
sarn_warnings(sarn_app_shell_qt)
sarn_app_area_target(sarn_app_shell_qt)

sarn_qml_module(sarn_qml_shell SarnVPN.Shell Shell
  SOURCES qt/shell/shell_model.cpp qt/shell/shell_model.hpp
  SINGLETONS Pages.qml
  QML ShellWindow.qml ShellMenuItem.qml MainWindow.qml SettingsWindow.qml PanelWindow.qml PagePlaceholder.qml
  LIBS sarn_app_shell_qt Qt6::QuickControls2)

# The whole notification path with real processes on a private session bus: the notifier and the
# spool centre in the test, sarn-notify-relay (or the app) and the test notification server beside it.
find_program(SARN_DBUS_DAEMON dbus-daemon)
sarn_private_bus_test(NAME app_notify_relay_tests
  SOURCES relay/tests/notify_relay_process_test.cpp
  LIBS sarn_kit_guardian sarn_platform_user_notifications sarn_test_notify_server sarn_test_support)
target_compile_definitions(app_notify_relay_tests PRIVATE SARN_DBUS_DAEMON="${SARN_DBUS_DAEMON}")
sarn_path_constants(app_notify_relay_tests PRIVATE
  SARN_NOTIFY_RELAY="$<TARGET_FILE:sarn-notify-relay>" SARNVPN_BINARY="$<TARGET_FILE:sarnvpn>"
  SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}" SARN_PRIVATE_BUS_CONFIG="${SARN_PRIVATE_BUS_CONFIG}")
add_dependencies(app_notify_relay_tests sarn-notify-relay sarnvpn notify_server)

sarn_add_test(NAME app_shell_ui_tests LABELS ui
  SOURCES qt/tests/shell/shell_ui_test.cpp qt/tests/shell/qt_parts_test.cpp
  LIBS sarn_app_ui_testing)

# The desktop portal, clipboard and opener, against a test portal on a private session bus.
sarn_private_bus_test(NAME app_desktop_ui_tests LABELS ui
  SOURCES qt/tests/shell/desktop_ui_test.cpp
  LIBS sarn_app_ui_testing)
set_target_properties(app_desktop_ui_tests PROPERTIES AUTOMOC ON)

sarn_add_test(NAME app_process_tests LABELS ui
  SOURCES qt/tests/shell/app_process_test.cpp
  LIBS sarn_kit_foundation sarn_platform_kit_testing
  DEFINITIONS SARNVPN_BINARY="$<TARGET_FILE:sarnvpn>" SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}"
  DEPENDS sarnvpn)
