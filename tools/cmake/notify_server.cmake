# The test notification server (QtDBus): owns org.freedesktop.Notifications on a test's private
# session bus, records each call as a JSON line, emits the server's signals on request.
if(NOT SARN_FUZZ)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core DBus)
  add_executable(notify_server notify_server/src/main.cpp)
  set_target_properties(notify_server PROPERTIES AUTOMOC ON)
  target_link_libraries(notify_server PRIVATE Qt6::Core Qt6::DBus sarn_base)
  sarn_warnings(notify_server)

  # Tests start it through sarn::testing::TestNotifyServer.
  add_library(sarn_test_notify_server INTERFACE)
  target_include_directories(sarn_test_notify_server INTERFACE notify_server/testing/include)
  target_link_libraries(sarn_test_notify_server INTERFACE sarn_platform_kit_testing nlohmann_json::nlohmann_json)
  sarn_path_constants(sarn_test_notify_server INTERFACE SARN_NOTIFY_SERVER="$<TARGET_FILE:notify_server>")
endif()
