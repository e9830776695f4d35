# A daemon's process: umask and log, command line, systemd notifications, stop signals.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(sarn_platform_daemon STATIC linux/daemon_process.cpp)
target_include_directories(sarn_platform_daemon PUBLIC include)
target_link_libraries(sarn_platform_daemon PUBLIC sarn_runtime PRIVATE PkgConfig::LIBSYSTEMD)
sarn_warnings(sarn_platform_daemon)

sarn_add_test(NAME platform_daemon_tests SOURCES tests/daemon_process_test.cpp LIBS sarn_platform_daemon)
