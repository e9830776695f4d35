# The SOCKS5 front alone: its fuzz target builds it without the rest of the service.
add_library(wgtcp_socks5 STATIC ${CMAKE_CURRENT_LIST_DIR}/../src/socks5.cpp)
target_include_directories(wgtcp_socks5 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_socks5 PUBLIC wgtcp_streams sarn_runtime)
sarn_warnings(wgtcp_socks5)

# The WireGuard-over-TCP service: SOCKS5 front, main task, start/stop lifecycle and the wgtcp_ C
# functions, as a static library for tests and the shared library `wgtcp` that hosts link.
add_library(wgtcp_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/ffi.cpp)
target_include_directories(wgtcp_service PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_service PUBLIC wgtcp_socks5 wgtcp_carrier sarn_runtime)
sarn_warnings(wgtcp_service)

# The C interface alone (wgtcp.h in a folder of its own) for hosts of the shared library.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../include/wgtcp.h ${CMAKE_CURRENT_BINARY_DIR}/api/wgtcp.h COPYONLY)
add_library(wgtcp_api INTERFACE)
target_include_directories(wgtcp_api INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/api)

# Exactly the six wgtcp_ functions are exported.
set(_wgtcp_map ${CMAKE_CURRENT_LIST_DIR}/../src/wgtcp.map)
add_library(wgtcp SHARED ${CMAKE_CURRENT_LIST_DIR}/../include/wgtcp.h)
set_target_properties(wgtcp PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${_wgtcp_map})
target_link_libraries(wgtcp PUBLIC wgtcp_api)
target_link_libraries(wgtcp PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,wgtcp_service>")
target_link_options(wgtcp PRIVATE -Wl,--version-script=${_wgtcp_map} ${SARN_NO_UNDEFINED})

set(_svc_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
sarn_add_test(NAME wgtcp_socks5_tests SOURCES ${_svc_tests}/socks5_test.cpp LIBS wgtcp_service)
sarn_add_test(NAME wgtcp_service_tests SOURCES ${_svc_tests}/service_test.cpp LIBS wgtcp_service TIMEOUT 120)
sarn_add_test(NAME wgtcp_service_e2e_tests SOURCES ${_svc_tests}/service_e2e_test.cpp
  LIBS wgtcp_service wgtcp_test_support sarn_test_peers
  LABELS integration TIMEOUT 300
  DEFINITIONS WGTCP_TEST_SERVER_BIN="$<TARGET_FILE:wgtcp-test-server>"
  DEPENDS wgtcp-test-server)

if(NOT SARN_FUZZ)
  add_test(NAME wgtcp_exports COMMAND sh -c
    "nm -D --defined-only \"$1\" | awk '$2 == \"T\" {print $3}' | sort | tr '\\n' ' ' | grep -qx 'wgtcp_free_string wgtcp_generate_keypair wgtcp_is_running wgtcp_start wgtcp_status wgtcp_stop '"
    check $<TARGET_FILE:wgtcp>)
  set_tests_properties(wgtcp_exports PROPERTIES LABELS unit)

  # A C (not C++) host compiled against the header and linked with the shared library.
  add_executable(wgtcp_c_api_test ${_svc_tests}/c_api_test.c)
  set_target_properties(wgtcp_c_api_test PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS OFF)
  target_compile_options(wgtcp_c_api_test PRIVATE -Wall -Wextra -pedantic -Werror)
  target_link_libraries(wgtcp_c_api_test PRIVATE wgtcp)
  add_test(NAME wgtcp_c_api COMMAND wgtcp_c_api_test)
  set_tests_properties(wgtcp_c_api PROPERTIES LABELS unit)
endif()

sarn_add_fuzz(NAME wgtcp_socks5_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz/socks5_fuzz.cpp LIBS wgtcp_socks5
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus/socks5)
