# The main window's and the tray panel's rules without Qt: status caption and colour, the sidebar
# with its badges, the tray icon's symbol and the panel's rows.
add_library(sarn_app_windows STATIC core/src/main_window_model.cpp core/src/menu_bar_model.cpp)
target_include_directories(sarn_app_windows PUBLIC core/include)
target_link_libraries(sarn_app_windows PUBLIC sarn_app_shell sarn_app_home)
sarn_warnings(sarn_app_windows)
target_link_libraries(sarn_app_core INTERFACE sarn_app_windows)

sarn_add_test(NAME app_windows_tests SOURCES core/tests/windows_model_test.cpp
  LIBS sarn_app_windows sarn_app_core_testing sarn_platform_kit_testing)
