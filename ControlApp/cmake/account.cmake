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
    core/tests/account/sign_in_test.cpp core/tests/account/account_card_test.cpp core/tests/account/account_page_test.cpp
  LIBS sarn_app_account sarn_app_core_testing sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_account_service sarn_platform_http_testing sarn_test_support)

# The same store over a real gnome-keyring on a private session bus.
sarn_private_bus_test(NAME app_account_keyring_tests
  SOURCES core/tests/account/account_keyring_test.cpp
  LIBS sarn_app_account sarn_app_core_testing sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_account_service sarn_platform_http_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_sign_in_reply SOURCES core/fuzz/sign_in_reply_fuzz.cpp LIBS sarn_app_account
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/sign_in_reply)

if(SARN_FUZZ)
  return()
endif()

add_library(sarn_app_account_qt INTERFACE)
target_link_libraries(sarn_app_account_qt INTERFACE sarn_app_account sarn_app_shell_qt)
sarn_app_area_target(sarn_app_account_qt)

sarn_qml_module(sarn_qml_account SarnVPN.Account Account
  SOURCES qt/account/account_states.cpp qt/account/account_states.hpp
  QML AccountPage.qml AccountView.qml SignInSheet.qml CodeBoxes.qml AccountDialog.qml ErrorLine.qml LinkButton.qml Centered.qml
      CardSection.qml CardButton.qml FormRowButton.qml LabeledRow.qml
  LIBS sarn_app_account_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_account account_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/person.crop.circle.fill.svg
  resources/symbols/person.crop.circle.badge.xmark.svg
  resources/symbols/envelope.open.fill.svg
  resources/symbols/exclamationmark.circle.fill.svg
  resources/symbols/checkmark.circle.fill.svg)

sarn_add_test(NAME app_account_ui_tests LABELS ui
  SOURCES qt/tests/account/account_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_account_service sarn_test_support)
