# The table of marks, routing tables, rule priorities and queue numbers, and the own-socket mark.
add_library(sarn_platform_net INTERFACE)
target_include_directories(sarn_platform_net INTERFACE include)

# The network path (the path monitor's stand-in) over rtnetlink.
pkg_check_modules(LIBMNL_PATH REQUIRED IMPORTED_TARGET libmnl)
add_library(sarn_platform_path STATIC linux/path_monitor.cpp)
target_include_directories(sarn_platform_path PUBLIC include)
target_link_libraries(sarn_platform_path PUBLIC sarn_base Threads::Threads PRIVATE PkgConfig::LIBMNL_PATH)
sarn_warnings(sarn_platform_path)
