# Files in the shared directory: atomic replacement, shared modes, bounded reads, locked updates.
add_library(sarn_platform_files STATIC linux/shared_file.cpp)
target_include_directories(sarn_platform_files PUBLIC include)
target_link_libraries(sarn_platform_files PUBLIC sarn_runtime PRIVATE sarn_platform_kit)
sarn_warnings(sarn_platform_files)

sarn_add_test(NAME platform_files_tests
  SOURCES tests/shared_file_test.cpp
  LIBS sarn_platform_files sarn_platform_kit_testing)
