# The app's keychain: the Keychain interface over the user's secret stores (Secret Service, else
# a private file).
add_library(sarn_app_keychain STATIC core/src/secret_keychain.cpp)
target_include_directories(sarn_app_keychain PUBLIC core/include)
target_link_libraries(sarn_app_keychain PUBLIC sarn_platform_secrets PRIVATE sarn_platform_kit sarn_runtime)
sarn_warnings(sarn_app_keychain)
target_link_libraries(sarn_app_core INTERFACE sarn_app_keychain)

sarn_private_bus_test(NAME app_keychain_tests
  SOURCES core/tests/keychain_test.cpp
  LIBS sarn_app_keychain sarn_platform_secrets_testing sarn_platform_kit_testing)
