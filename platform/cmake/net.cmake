# The table of marks, routing tables, rule priorities and queue numbers, and the own-socket mark.
add_library(sarn_platform_net INTERFACE)
target_include_directories(sarn_platform_net INTERFACE include)
