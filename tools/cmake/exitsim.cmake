# The exit simulator: a local exit server for tests and benchmarks (library + program).
add_library(sarn_exitsim STATIC exitsim/src/exitsim.cpp)
target_include_directories(sarn_exitsim PUBLIC exitsim/include)
target_link_libraries(sarn_exitsim PUBLIC ss_carriers sarn_runtime)
sarn_warnings(sarn_exitsim)

add_executable(sarn-exitsim exitsim/src/main.cpp)
target_link_libraries(sarn-exitsim PRIVATE sarn_exitsim sarn_exitsim_mux)
sarn_warnings(sarn-exitsim)

# The exit's address echo (HTTPS), which the tunnel's exit test fetches.
find_package(OpenSSL 3 REQUIRED)
add_library(sarn_exitsim_echo STATIC exitsim/src/echo.cpp)
target_include_directories(sarn_exitsim_echo PUBLIC exitsim/include)
target_link_libraries(sarn_exitsim_echo PRIVATE sarn_asio OpenSSL::SSL OpenSSL::Crypto)
sarn_warnings(sarn_exitsim_echo)
target_link_libraries(sarn-exitsim PRIVATE sarn_exitsim_echo)
sarn_add_test(NAME exitsim_echo_tests SOURCES exitsim/tests/echo_test.cpp
  LIBS sarn_exitsim_echo sarn_platform_http sarn_platform_http_testing sarn_platform_kit_testing)
