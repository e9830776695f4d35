# The tunnel core's interface area: configuration document and endpoint plan, sealed-configuration
# opener, lifecycle and the ss_* C interface.

find_package(fmt REQUIRED)

set(SARN_DEFAULT_UPGRADE_HOST "" CACHE STRING "Host value of the carrier upgrade request when a configuration lists none")

add_library(ss_config STATIC src/config.cpp src/text.cpp)
target_include_directories(ss_config PUBLIC include)
target_link_libraries(ss_config PUBLIC sarn_base nlohmann_json::nlohmann_json)
if(SARN_DEFAULT_UPGRADE_HOST)
  target_compile_definitions(ss_config PRIVATE SARN_DEFAULT_UPGRADE_HOST="${SARN_DEFAULT_UPGRADE_HOST}")
endif()
sarn_warnings(ss_config)

sarn_add_test(NAME ss_config_tests SOURCES tests/config_test.cpp tests/plan_test.cpp tests/text_test.cpp
  LIBS ss_config)

# Sealed-configuration opener. Its key material is never committed: a build that must open real
# documents names a key file outside the repository here (or the host sets SARN_SEAL_KEYS_FILE).
set(SARN_SEAL_KEYS_FILE "" CACHE FILEPATH "Key file compiled into the sealed-configuration opener (not committed)")
add_library(ss_unseal STATIC src/unseal.cpp)
target_link_libraries(ss_unseal PUBLIC ss_config OpenSSL::Crypto)
if(SARN_SEAL_KEYS_FILE)
  file(READ ${SARN_SEAL_KEYS_FILE} _sarn_seal_keys)
  set(_sarn_seal_dir ${CMAKE_CURRENT_BINARY_DIR}/seal_keys)
  file(WRITE ${_sarn_seal_dir}/sarn_seal_keys.h
    "#pragma once\n#define SARN_SEAL_KEYS_TEXT R\"sarnkeys(${_sarn_seal_keys})sarnkeys\"\n")
  target_include_directories(ss_unseal PRIVATE ${_sarn_seal_dir})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SARN_SEAL_KEYS_FILE})
endif()
sarn_warnings(ss_unseal)

# Seals a configuration as a build would: for this module's tests and the app's.
add_library(ss_seal_test_util OBJECT tests/seal_test_util.cpp)
target_include_directories(ss_seal_test_util PUBLIC tests)
target_link_libraries(ss_seal_test_util PUBLIC ss_unseal fmt::fmt)
sarn_warnings(ss_seal_test_util)

sarn_add_test(NAME ss_unseal_tests SOURCES tests/unseal_test.cpp LIBS ss_unseal ss_seal_test_util)

# Lifecycle and the ss_* C interface, over the policy, control channel and carrier areas. The
# interface compiles once, for this library and for the shared one below.
add_library(ss_ffi OBJECT src/ffi.cpp)
target_include_directories(ss_ffi PUBLIC include)
target_link_libraries(ss_ffi PUBLIC ss_base ss_config ss_unseal ss_policy ss_mux ss_carriers ss_front sarn_runtime)
sarn_warnings(ss_ffi)
add_library(ss_core STATIC src/lifecycle.cpp)
target_link_libraries(ss_core PUBLIC ss_ffi)
sarn_warnings(ss_core)

sarn_add_test(NAME ss_core_tests SOURCES tests/ffi_test.cpp tests/lifecycle_test.cpp
  LIBS ss_core ss_seal_test_util sarn_test_support TIMEOUT 120)
# The C interface alone: sarnsocket.h in a folder of its own, so a host that links the shared
# library sees none of the core's internal headers.
configure_file(include/sarnsocket.h ${CMAKE_CURRENT_BINARY_DIR}/api/sarnsocket.h COPYONLY)
add_library(sarnsocket_api INTERFACE)
target_include_directories(sarnsocket_api INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/api)

# The shared library the tunnel daemon links: exactly the ss_* functions are exported.
add_library(sarnsocket SHARED $<TARGET_OBJECTS:ss_ffi>)
target_link_libraries(sarnsocket PUBLIC sarnsocket_api PRIVATE ss_core)
target_link_options(sarnsocket PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/sarnsocket.map
  ${SARN_NO_UNDEFINED})
set_target_properties(sarnsocket PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/sarnsocket.map)
sarn_warnings(sarnsocket)

if(NOT SARN_FUZZ)
  add_test(NAME ss_exports COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:sarnsocket>
    ${CMAKE_CURRENT_SOURCE_DIR}/include/sarnsocket.h)
  set_tests_properties(ss_exports PROPERTIES LABELS unit)

  # Every entry point under failing allocations (the binary replaces operator new).
  sarn_add_test(NAME ss_entry_guard_tests
    SOURCES tests/entry_guard_test.cpp tests/support/failing_allocations.cpp LIBS sarnsocket)
  target_include_directories(ss_entry_guard_tests PRIVATE tests)

  # A C (not C++) host compiled against the header and linked with the shared library.
  add_executable(ss_c_api_test tests/c_api_test.c)
  set_target_properties(ss_c_api_test PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS OFF)
  target_compile_options(ss_c_api_test PRIVATE -Wall -Wextra -pedantic)
  target_link_libraries(ss_c_api_test PRIVATE sarnsocket)
  add_test(NAME ss_c_api COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/c_api_test.sh $<TARGET_FILE:ss_c_api_test>
    ${CMAKE_BINARY_DIR}/tools/sarn-exitsim)
  set_tests_properties(ss_c_api PROPERTIES LABELS integration TIMEOUT 200)
endif()

# The Android host binding: the JNI twin of the C interface, in a library of its own.
find_path(SARN_JNI_INCLUDE_DIR jni.h
  HINTS $ENV{JAVA_HOME}/include /usr/lib/jvm/java-17-openjdk-amd64/include /usr/lib/jvm/default-java/include)
if(SARN_JNI_INCLUDE_DIR)
  add_library(sarnsocket_jni SHARED src/jni.cpp)
  target_include_directories(sarnsocket_jni PRIVATE ${SARN_JNI_INCLUDE_DIR} ${SARN_JNI_INCLUDE_DIR}/linux)
  target_link_libraries(sarnsocket_jni PRIVATE ss_core)
  target_link_options(sarnsocket_jni PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/sarnsocket_jni.map
    ${SARN_NO_UNDEFINED})
  set_target_properties(sarnsocket_jni PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/sarnsocket_jni.map)
  sarn_warnings(sarnsocket_jni)

  if(NOT SARN_FUZZ)
    add_test(NAME ss_jni_exports COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_jni_exports.sh
      $<TARGET_FILE:sarnsocket_jni> ${CMAKE_CURRENT_SOURCE_DIR}/tests/java/com/sarnvpn/android/SarnSocketBridge.java)
    set_tests_properties(ss_jni_exports PROPERTIES LABELS unit)

    # Every native method through a stand-in of the VM's interface, under a failing allocation.
    sarn_add_test(NAME ss_jni_guard_tests
      SOURCES tests/jni_guard_test.cpp tests/support/failing_allocations.cpp LIBS sarnsocket_jni)
    target_include_directories(ss_jni_guard_tests PRIVATE tests ${SARN_JNI_INCLUDE_DIR} ${SARN_JNI_INCLUDE_DIR}/linux)

    add_executable(ss_seal_fixture tests/seal_fixture.cpp)
    target_link_libraries(ss_seal_fixture PRIVATE ss_seal_test_util)
    sarn_warnings(ss_seal_fixture)
    if(NOT SARN_SANITIZE)  # a JVM cannot load a sanitized library without preloading the runtime
      add_test(NAME ss_jni COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/jni_test.sh $<TARGET_FILE:sarnsocket_jni>
        ${CMAKE_BINARY_DIR}/tools/sarn-exitsim $<TARGET_FILE:ss_seal_fixture> ${CMAKE_CURRENT_SOURCE_DIR}/tests/java)
      set_tests_properties(ss_jni PROPERTIES LABELS interop TIMEOUT 200 SKIP_RETURN_CODE 77)
    endif()
  endif()
endif()

sarn_add_fuzz(NAME fuzz_config_document SOURCES fuzz/config_fuzz.cpp LIBS ss_config
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/config)
sarn_add_fuzz(NAME fuzz_sealed_config SOURCES fuzz/unseal_fuzz.cpp LIBS ss_unseal
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/unseal)
