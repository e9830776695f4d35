# Platform pieces of the shared kit: property lists, the shared directory, the bundle property list.
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)

add_library(sarn_platform_kit STATIC
  src/property_list.cpp
  src/property_list_binary.cpp
  src/property_list_xml.cpp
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

# The bundle property list installed beside every program. Brand values belong to the build; keys
# and secrets (account-service key, API key, sealing digest) are added at install time through
# SARN_BRAND_EXTRA_KEYS or by editing the installed file, never committed.
set(SARN_BRAND_ID "sarnvpn" CACHE STRING "BrandID")
set(SARN_BRAND_DISPLAY_NAME "SarnVPN" CACHE STRING "BrandDisplayName")
set(SARN_BRAND_APP_GROUP "group.com.sarnvpn" CACHE STRING "BrandAppGroup (names the shared directory)")
set(SARN_BRAND_TUNNEL_BUNDLE_ID "com.sarnvpn.tunnel.sysext" CACHE STRING "BrandTunnelBundleID")
set(SARN_BRAND_KEYCHAIN_GROUP "com.sarnvpn.keychain" CACHE STRING "BrandKeychainGroup")
set(SARN_BRAND_NAVIGATION "tabs" CACHE STRING "BrandNavigation: tabs or drawer")
set(SARN_BRAND_STYLE "classic" CACHE STRING "BrandStyle: classic, rings or value")
set(SARN_BRAND_FEATURE_ESIM "YES" CACHE STRING "BrandFeatureESIM")
set(SARN_BUNDLE_IDENTIFIER "com.sarnvpn.app" CACHE STRING "CFBundleIdentifier")
# The app's identifier as the firewall daemons see it: the project's own programs carry it (and it
# followed by a suffix) as their identity.
set(SARN_BRAND_APP_BUNDLE_ID "${SARN_BUNDLE_IDENTIFIER}" CACHE STRING "BrandAppBundleID")
# The version the app shows: the project's version and this build's number.
set(SARN_BUILD_NUMBER "1" CACHE STRING "CFBundleVersion: the build number")
set(SARN_BRAND_EXTRA_KEYS "" CACHE STRING "Further <key>/<string> lines for the bundle property list")
set(SARN_INFO_PLIST ${CMAKE_BINARY_DIR}/Info.plist CACHE INTERNAL "The configured bundle property list")
configure_file(${CMAKE_CURRENT_LIST_DIR}/../bundle/Info.plist.in ${SARN_INFO_PLIST} @ONLY)

# sarn_bundle_info(target): puts the bundle property list beside a program, in the build tree and
# where it is installed.
function(sarn_bundle_info tgt)
  add_custom_command(TARGET ${tgt} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${SARN_INFO_PLIST} $<TARGET_FILE_DIR:${tgt}>/Info.plist)
  install(FILES ${SARN_INFO_PLIST} DESTINATION bin)
endfunction()
