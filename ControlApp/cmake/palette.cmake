# Colours and their rules, and the shared view styles (no Qt).
add_library(sarn_app_palette STATIC core/src/palette.cpp core/src/view_styles.cpp)
target_include_directories(sarn_app_palette PUBLIC core/include)
target_link_libraries(sarn_app_palette PUBLIC sarn_kit_foundation)
sarn_warnings(sarn_app_palette)
target_link_libraries(sarn_app_core INTERFACE sarn_app_palette)

sarn_add_test(NAME app_palette_tests SOURCES core/tests/palette_test.cpp LIBS sarn_app_palette)
