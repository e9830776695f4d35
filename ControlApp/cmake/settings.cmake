# The settings window's rules without Qt (tabs, stored choices, notification row, keyboard rows,
# the login item, the log viewer), the web links with the sign-in hand-off and the account
# service's request helpers, web sheets and the terms of use.
find_package(nlohmann_json REQUIRED)

add_library(sarn_app_settings STATIC
  core/src/web_link_router.cpp
  core/src/cashier_api.cpp
  core/src/hand_off_controller.cpp
  core/src/web_sheet_model.cpp
  core/src/terms_text.cpp
  core/src/settings_model.cpp
  core/src/login_item.cpp
  core/src/log_viewer_model.cpp)
target_include_directories(sarn_app_settings PUBLIC core/include)
# ss_config for its UTF-8 and case helpers only.
target_link_libraries(sarn_app_settings
  PUBLIC sarn_app_shell sarn_app_home sarn_app_connctl sarn_platform_http sarn_platform_files sarn_kit_localizer
    nlohmann_json::nlohmann_json
  PRIVATE ss_config sarn_runtime)
sarn_warnings(sarn_app_settings)
if(SARN_FUZZ)
  target_compile_options(sarn_app_settings PRIVATE -fsanitize=fuzzer-no-link)
endif()
target_link_libraries(sarn_app_core INTERFACE sarn_app_settings)

sarn_add_test(NAME app_settings_tests
  SOURCES core/tests/web_links_test.cpp core/tests/hand_off_test.cpp core/tests/settings_model_test.cpp
    core/tests/login_item_test.cpp core/tests/log_viewer_test.cpp
  LIBS sarn_app_settings sarn_app_core_testing sarn_platform_kit_testing sarn_test_httplib sarn_test_support)

sarn_add_fuzz(NAME fuzz_hand_off_reply SOURCES core/fuzz/hand_off_reply_fuzz.cpp LIBS sarn_app_settings
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/hand_off_reply)
sarn_add_fuzz(NAME fuzz_autostart_entry SOURCES core/fuzz/autostart_entry_fuzz.cpp LIBS sarn_app_settings
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/autostart_entry)
