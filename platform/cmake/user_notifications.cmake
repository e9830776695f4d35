# User notifications. Daemon side (no Qt): the spool in the shared directory and the notification
# centre over it. User side (QtDBus): the desktop notification client and the relay that posts the
# spool's entries (hosted by the app, or by sarn-notify-relay in ControlApp/).
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_user_notifications STATIC
  linux/notification_spool.cpp
  linux/spool_notification_center.cpp)
target_include_directories(sarn_platform_user_notifications PUBLIC include)
target_link_libraries(sarn_platform_user_notifications
  PUBLIC sarn_platform_files sarn_runtime PRIVATE nlohmann_json::nlohmann_json)
sarn_warnings(sarn_platform_user_notifications)
if(SARN_FUZZ)
  target_compile_options(sarn_platform_user_notifications PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The in-memory centre (platform/testing/include/platform/testing/memory_user_notification_center.hpp).
add_library(sarn_platform_user_notifications_testing INTERFACE)
target_include_directories(sarn_platform_user_notifications_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_user_notifications_testing INTERFACE sarn_platform_user_notifications)

sarn_add_test(NAME platform_user_notifications_tests
  SOURCES tests/notification_spool_test.cpp
  LIBS sarn_platform_user_notifications sarn_platform_kit_testing sarn_test_support nlohmann_json::nlohmann_json)

sarn_add_fuzz(NAME fuzz_notification_spool_entry SOURCES fuzz/notification_spool_entry_fuzz.cpp
  LIBS sarn_platform_user_notifications
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/notification_spool_entry)

if(SARN_FUZZ)
  return()
endif()

find_package(Qt6 6.4 REQUIRED COMPONENTS Core DBus)

add_library(sarn_platform_desktop_notifications STATIC
  include/platform/qt/desktop_notifier.hpp qt/desktop_notifier.cpp
  include/platform/qt/notification_relay.hpp qt/notification_relay.cpp)
set_target_properties(sarn_platform_desktop_notifications PROPERTIES AUTOMOC ON)
# The project's log has an emit(); Qt's keyword macros would rewrite it.
target_compile_definitions(sarn_platform_desktop_notifications PUBLIC QT_NO_KEYWORDS)
target_include_directories(sarn_platform_desktop_notifications PUBLIC include)
target_link_libraries(sarn_platform_desktop_notifications PUBLIC sarn_platform_user_notifications Qt6::Core Qt6::DBus)
sarn_warnings(sarn_platform_desktop_notifications)


# Against the test notification server (tools/notify_server) on a private session bus.
sarn_private_bus_test(NAME platform_desktop_notifier_tests
  SOURCES tests/desktop_notifier_test.cpp
  LIBS sarn_platform_desktop_notifications sarn_test_notify_server sarn_platform_kit_testing)
add_dependencies(platform_desktop_notifier_tests notify_server)
