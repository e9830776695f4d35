# A plain C host of the tunnel core, for the demo and the throughput benchmark.
add_executable(sarn-core-host core_host/main.c)
set_target_properties(sarn-core-host PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS OFF)
target_compile_options(sarn-core-host PRIVATE -Wall -Wextra)
target_link_libraries(sarn-core-host PRIVATE sarnsocket)

if(NOT SARN_FUZZ)
  # curl through the real core and the exit simulator, multiplexing off and on.
  add_test(NAME core_curl_fetch COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/core_host/fetch_through_core.sh
    ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(core_curl_fetch PROPERTIES LABELS integration TIMEOUT 120)
endif()
