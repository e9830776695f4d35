# Change notifications between processes: a file per name in the shared directory, watched with inotify.
add_library(sarn_platform_notify STATIC src/notify_center.cpp linux/inotify_notify_center.cpp)
target_include_directories(sarn_platform_notify PUBLIC include)
target_link_libraries(sarn_platform_notify PUBLIC sarn_platform_files sarn_runtime)
sarn_warnings(sarn_platform_notify)

# The recording double (platform/testing/include/platform/testing/recording_notify_center.hpp).
add_library(sarn_platform_notify_testing INTERFACE)
target_include_directories(sarn_platform_notify_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_notify_testing INTERFACE sarn_platform_notify)

if(NOT SARN_FUZZ)
  # Posts and watches from the command line; the cross-process tests run it as other users.
  add_executable(sarn-notify tools/sarn_notify.cpp)
  target_link_libraries(sarn-notify PRIVATE sarn_platform_notify)
  sarn_warnings(sarn-notify)
  install(TARGETS sarn-notify DESTINATION bin)
endif()

sarn_add_test(NAME platform_notify_tests
  SOURCES tests/notify_center_test.cpp
  LIBS sarn_platform_notify sarn_platform_notify_testing sarn_platform_kit_testing sarn_asio
  DEFINITIONS SARN_NOTIFY_TOOL="$<TARGET_FILE:sarn-notify>"
  DEPENDS sarn-notify)
