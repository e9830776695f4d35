# The per-user secret stores: the Secret Service (libsecret, so GLib) and the private file. A
# target of its own, so no daemon links GLib.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_secrets STATIC
  linux/secret_service_store.cpp
  linux/secret_file_store.cpp)
target_include_directories(sarn_platform_secrets PUBLIC include)
target_link_libraries(sarn_platform_secrets PUBLIC sarn_runtime PRIVATE PkgConfig::LIBSECRET nlohmann_json::nlohmann_json)
sarn_warnings(sarn_platform_secrets)
if(SARN_FUZZ)
  target_compile_options(sarn_platform_secrets PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The in-memory store, and a real gnome-keyring on a test's private session bus.
if(NOT SARN_FUZZ)
  add_library(sarn_platform_secrets_testing STATIC testing/src/test_keyring.cpp)
  target_include_directories(sarn_platform_secrets_testing PUBLIC testing/include)
  target_link_libraries(sarn_platform_secrets_testing PUBLIC sarn_platform_secrets PkgConfig::LIBSECRET)
  sarn_warnings(sarn_platform_secrets_testing)
endif()

# sarn_private_bus_test(<sarn_add_test arguments>): a test whose cases each run under a session bus
# of their own (dbus-run-session with nothing activatable), marked by SARN_TEST_PRIVATE_BUS=1;
# without dbus-run-session the cases that need the bus skip with a message.
find_program(SARN_DBUS_RUN_SESSION dbus-run-session)
set(SARN_PRIVATE_BUS_CONFIG ${CMAKE_CURRENT_LIST_DIR}/../testing/private-session-bus.conf CACHE INTERNAL "")
function(sarn_private_bus_test)
  if(SARN_DBUS_RUN_SESSION)
    # Test discovery reads the emulator when the target is made, so it is set beforehand.
    set(CMAKE_CROSSCOMPILING_EMULATOR
      "${SARN_DBUS_RUN_SESSION};--config-file=${SARN_PRIVATE_BUS_CONFIG};--;env;SARN_TEST_PRIVATE_BUS=1")
  endif()
  sarn_add_test(${ARGN})
endfunction()

sarn_add_test(NAME platform_secrets_tests
  SOURCES tests/secret_file_store_test.cpp
  LIBS sarn_platform_secrets sarn_platform_kit_testing)

sarn_add_fuzz(NAME fuzz_secret_file SOURCES fuzz/secret_file_fuzz.cpp LIBS sarn_platform_secrets
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/secret_file)
