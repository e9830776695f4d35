# The user logged in at the console: logind (sd-login), else the installation's setting.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(sarn_platform_console_user STATIC linux/console_user.cpp)
target_include_directories(sarn_platform_console_user PUBLIC include)
target_link_libraries(sarn_platform_console_user PUBLIC sarn_runtime PRIVATE PkgConfig::LIBSYSTEMD)
sarn_warnings(sarn_platform_console_user)

sarn_add_test(NAME platform_console_user_tests
  SOURCES tests/console_user_test.cpp
  LIBS sarn_platform_console_user sarn_platform_kit_testing)
