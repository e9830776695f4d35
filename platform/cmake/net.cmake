# The table of marks, routing tables, rule priorities and queue numbers, and the own-socket mark.
add_library(sarn_platform_net STATIC linux/own_socket.cpp)
target_include_directories(sarn_platform_net PUBLIC include)
sarn_warnings(sarn_platform_net)

sarn_add_test(NAME platform_own_socket_tests
  SOURCES tests/own_socket_test.cpp
  LIBS sarn_platform_net)

# The network path (the path monitor's stand-in) over rtnetlink.
pkg_check_modules(LIBMNL_PATH REQUIRED IMPORTED_TARGET libmnl)
add_library(sarn_platform_path STATIC linux/path_monitor.cpp)
target_include_directories(sarn_platform_path PUBLIC include)
target_link_libraries(sarn_platform_path PUBLIC sarn_base Threads::Threads PRIVATE PkgConfig::LIBMNL_PATH)
sarn_warnings(sarn_platform_path)
