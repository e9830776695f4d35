# The local account service (library + program) on the scoring stand-in's host: e-mail sign-in,
# verification, link status, deletion and hand-off, scripted replies, every request recorded.
# Tests of the app's account code and the demo use it; never installed.
if(NOT SARN_FUZZ)
  find_package(OpenSSL 3 REQUIRED)

  add_library(sarn_account_service STATIC account_service/src/account_service.cpp)
  target_include_directories(sarn_account_service PUBLIC account_service/include)
  target_link_libraries(sarn_account_service PUBLIC sarn_scoring_service PRIVATE OpenSSL::Crypto)
  sarn_warnings(sarn_account_service)

  add_executable(sarn-account-service account_service/src/main.cpp)
  target_link_libraries(sarn-account-service PRIVATE sarn_account_service sarn_stand_in_program)
  sarn_warnings(sarn-account-service)

  sarn_add_test(NAME account_service_tests SOURCES account_service/tests/account_service_test.cpp
    LIBS sarn_account_service sarn_platform_http sarn_platform_http_testing sarn_platform_kit_testing sarn_test_support
    DEFINITIONS SARN_ACCOUNT_SERVICE="$<TARGET_FILE:sarn-account-service>"
    DEPENDS sarn-account-service)
endif()
