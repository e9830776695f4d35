# Platform pieces of the shared kit: property lists, the shared directory, the bundle property list.
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)

add_library(sarn_platform_kit STATIC
  src/property_list.cpp
  linux/shared_directory.cpp
  linux/bundle_info.cpp)
target_include_directories(sarn_platform_kit PUBLIC include)
target_link_libraries(sarn_platform_kit PUBLIC sarn_runtime PRIVATE PkgConfig::LIBPLIST)
sarn_warnings(sarn_platform_kit)

# In-memory doubles of the interfaces above, for tests of the code that uses them.
add_library(sarn_platform_kit_testing INTERFACE)
target_include_directories(sarn_platform_kit_testing INTERFACE testing/include)
target_link_libraries(sarn_platform_kit_testing INTERFACE sarn_platform_kit)

sarn_add_test(NAME platform_kit_tests
  SOURCES tests/property_list_test.cpp tests/shared_directory_test.cpp tests/bundle_info_test.cpp
  LIBS sarn_platform_kit sarn_platform_kit_testing)

sarn_add_fuzz(NAME fuzz_property_list SOURCES fuzz/property_list_fuzz.cpp LIBS sarn_platform_kit
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/property_list)
if(SARN_FUZZ)
  # libFuzzer steers by the coverage of the code under test, so the library carries the counters too.
  target_compile_options(sarn_platform_kit PRIVATE -fsanitize=fuzzer-no-link)
endif()
