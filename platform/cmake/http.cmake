# The one HTTP client (libcurl): sessions, limits, the URL-error table.
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)

add_library(sarn_platform_http STATIC linux/http_session.cpp)
target_include_directories(sarn_platform_http PUBLIC include)
target_link_libraries(sarn_platform_http PUBLIC sarn_runtime PRIVATE sarn_platform_net CURL::libcurl)
sarn_warnings(sarn_platform_http)
if(SARN_FUZZ)
  target_compile_options(sarn_platform_http PRIVATE -fsanitize=fuzzer-no-link)
endif()

# Test support for TLS clients and servers: a throw-away CA and server certificates.
add_library(sarn_platform_http_testing STATIC testing/src/test_certificates.cpp)
target_include_directories(sarn_platform_http_testing PUBLIC testing/include)
target_link_libraries(sarn_platform_http_testing PUBLIC OpenSSL::Crypto)
sarn_warnings(sarn_platform_http_testing)

if(NOT SARN_FUZZ)
  pkg_check_modules(SARN_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # cpp-httplib as the tests' server, with https, and TestWebServer around it.
  add_library(sarn_test_httplib INTERFACE)
  target_compile_definitions(sarn_test_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(sarn_test_httplib INTERFACE PkgConfig::SARN_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(sarn_test_httplib INTERFACE testing/include)

  sarn_add_test(NAME platform_http_tests
    SOURCES tests/http_session_test.cpp
    LIBS sarn_platform_http sarn_platform_http_testing sarn_platform_kit_testing sarn_test_peers sarn_test_httplib
    sarn_test_support)
  sarn_add_test(NAME platform_http_netns_tests
    SOURCES tests/http_session_netns_test.cpp
    LIBS sarn_platform_http sarn_test_httplib
    LABELS integration)
endif()

sarn_add_fuzz(NAME fuzz_http_reply SOURCES fuzz/http_reply_fuzz.cpp LIBS sarn_platform_http
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/http_reply)
