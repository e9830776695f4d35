# The optional account without Qt: the account store (address in the app's defaults, code in the
# keychain, deletion with a new client id, the link check), the sign-in sheet's and the account
# card's rules and the Account page's readings; the QML module SarnVPN.Account.
sarn_app_area(account USES style shell settings web connection)
find_package(ICU REQUIRED COMPONENTS uc)

sarn_app_core_library(sarn_app_account STATIC
  core/src/account/live_account_store.cpp
  core/src/account/sign_in_model.cpp
  core/src/account/account_card_model.cpp
  core/src/account/account_page.cpp)
# ss_config for its UTF-8 and case helpers only.
target_link_libraries(sarn_app_account
  PUBLIC sarn_app_shell sarn_app_settings sarn_app_web sarn_app_connection sarn_kit_localizer
  PRIVATE ss_config sarn_runtime ICU::uc)

# Against the local account service over real HTTP, with the private-file keychain.
sarn_add_test(NAME app_account_tests
  SOURCES core/tests/account/cashier_api_test.cpp core/tests/account/account_store_test.cpp
    core/tests/account/sign_in_test.cpp core/tests/account/account_card_test.cpp
  LIBS sarn_app_account sarn_app_core_testing sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_account_service sarn_platform_http_testing sarn_test_support)
