# The local scoring service (library + program): scripted score and scan replies over http or
# https, every request recorded. Tests of the Guardian's scoring and profile code reuse it.
if(NOT SARN_FUZZ)
  find_package(nlohmann_json REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(SARN_SCORING_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

  add_library(sarn_scoring_service STATIC scoring_service/src/scoring_service.cpp)
  target_include_directories(sarn_scoring_service PUBLIC scoring_service/include)
  target_link_libraries(sarn_scoring_service
    PUBLIC nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::SARN_SCORING_HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  sarn_warnings(sarn_scoring_service)

  # What the stand-in programs (scoring, account, eSIM) share: their common options, the throw-away
  # authority, serving until a signal with a line per request. sarn_base: every program's main
  # ignores broken pipes first.
  add_library(sarn_stand_in_program STATIC scoring_service/src/program.cpp)
  target_link_libraries(sarn_stand_in_program PUBLIC sarn_scoring_service sarn_base
    PRIVATE sarn_platform_http_testing Threads::Threads)
  sarn_warnings(sarn_stand_in_program)

  add_executable(sarn-scoring-service scoring_service/src/main.cpp)
  target_link_libraries(sarn-scoring-service PRIVATE sarn_stand_in_program)
  sarn_warnings(sarn-scoring-service)

  sarn_add_test(NAME scoring_service_tests SOURCES scoring_service/tests/scoring_service_test.cpp
    LIBS sarn_scoring_service sarn_platform_http sarn_platform_http_testing sarn_platform_kit_testing sarn_test_support
    DEFINITIONS SARN_SCORING_SERVICE="$<TARGET_FILE:sarn-scoring-service>"
    DEPENDS sarn-scoring-service)
endif()
