# The web links with the sign-in hand-off and the account service's request helpers, web sheets
# and the terms of use (no Qt); the QML module SarnVPN.Web (web sheets, privacy page, terms of use,
# "Manage on the web" row).
sarn_app_area(web USES shell settings)
find_package(nlohmann_json REQUIRED)

sarn_app_core_library(sarn_app_web STATIC
  core/src/web/web_link_router.cpp
  core/src/web/cashier_api.cpp
  core/src/web/hand_off_controller.cpp
  core/src/web/web_sheet_model.cpp
  core/src/web/terms_text.cpp)
# ss_config for its UTF-8 and case helpers only.
target_link_libraries(sarn_app_web
  PUBLIC sarn_app_shell sarn_app_settings sarn_platform_http sarn_kit_localizer nlohmann_json::nlohmann_json
  PRIVATE ss_config sarn_runtime)

sarn_add_test(NAME app_web_tests
  SOURCES core/tests/web/web_links_test.cpp core/tests/web/hand_off_test.cpp
  LIBS sarn_app_web sarn_app_core_testing sarn_platform_kit_testing sarn_test_httplib sarn_test_support)

sarn_add_fuzz(NAME fuzz_hand_off_reply SOURCES core/fuzz/hand_off_reply_fuzz.cpp LIBS sarn_app_web
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/hand_off_reply)

if(SARN_FUZZ)
  return()
endif()

add_library(sarn_app_web_qt INTERFACE)
target_link_libraries(sarn_app_web_qt INTERFACE sarn_app_web sarn_app_shell_qt)
sarn_app_area_target(sarn_app_web_qt)

sarn_qml_module(sarn_qml_web SarnVPN.Web Web
  SOURCES qt/web/web_states.cpp qt/web/web_states.hpp
  QML WebSheet.qml WebSheetWindow.qml PrivacyPolicyView.qml TermsOfUseView.qml ManageOnWebRow.qml
  LIBS sarn_app_web_qt Qt6::QuickControls2)

sarn_add_test(NAME app_web_ui_tests LABELS ui
  SOURCES qt/tests/web/web_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_test_httplib sarn_test_support)
