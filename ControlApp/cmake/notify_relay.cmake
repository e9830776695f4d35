# The notification relay's host (the app's, and sarn-notify-relay's on its own): the desktop
# notification client and the spool relay on the session bus, named after the brand.
if(SARN_FUZZ)
  return()
endif()

add_library(sarn_app_notify_relay STATIC qt/notification_relay_host.cpp qt/notification_relay_host.hpp)
target_include_directories(sarn_app_notify_relay PUBLIC qt)
target_link_libraries(sarn_app_notify_relay PUBLIC sarn_platform_desktop_notifications sarn_kit_foundation)
sarn_warnings(sarn_app_notify_relay)

add_executable(sarn-notify-relay relay/main.cpp)
target_link_libraries(sarn-notify-relay PRIVATE sarn_app_notify_relay)
sarn_warnings(sarn-notify-relay)
sarn_bundle_info(sarn-notify-relay)
install(TARGETS sarn-notify-relay DESTINATION bin)

# The whole path with real processes on a private session bus: the notifier and the spool centre
# in the test, sarn-notify-relay (or the app) and the test notification server beside it.
find_program(SARN_DBUS_DAEMON dbus-daemon)
sarn_private_bus_test(NAME app_notify_relay_tests
  SOURCES relay/tests/notify_relay_process_test.cpp
  LIBS sarn_kit_guardian sarn_platform_user_notifications sarn_test_notify_server sarn_test_support)
target_compile_definitions(app_notify_relay_tests PRIVATE
  SARN_NOTIFY_RELAY="$<TARGET_FILE:sarn-notify-relay>" SARNVPN_BINARY="$<TARGET_FILE:sarnvpn>"
  SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}" SARN_DBUS_DAEMON="${SARN_DBUS_DAEMON}"
  SARN_PRIVATE_BUS_CONFIG="${SARN_PRIVATE_BUS_CONFIG}")
add_dependencies(app_notify_relay_tests sarn-notify-relay sarnvpn notify_server)
