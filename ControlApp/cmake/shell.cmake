# The shell's rules without Qt: pages, navigation, menu commands, theme, start order, and the
# interfaces of the controllers the windows observe (tunnel, firewall, questions, Guardian).
add_library(sarn_app_shell STATIC core/src/navigation.cpp)
target_include_directories(sarn_app_shell PUBLIC core/include)
target_link_libraries(sarn_app_shell PUBLIC sarn_app_palette sarn_kit_foundation sarn_kit_localizer)
sarn_warnings(sarn_app_shell)
target_link_libraries(sarn_app_core INTERFACE sarn_app_shell)

# Doubles of the shell's interfaces: a manual-time main queue, a fake tunnel controller.
add_library(sarn_app_core_testing INTERFACE)
target_include_directories(sarn_app_core_testing INTERFACE core/testing/include)
target_link_libraries(sarn_app_core_testing INTERFACE sarn_app_shell)

sarn_add_test(NAME app_shell_tests SOURCES core/tests/shell_test.cpp
  LIBS sarn_app_shell sarn_app_core_testing sarn_platform_kit_testing)
