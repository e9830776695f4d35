# Ask without Qt: the snapshot of this computer's traffic taken before each question, the five
# read-only tools the on-device model answers from, the reply it must generate (its JSON Schema and
# content form), the session's instructions and the notes of the standard answer; and the
# partial-JSON reader that turns a streamed model reply into a value per token.
sarn_app_area(ask USES style shell settings connection firewall guardian guardian_home traffic)

sarn_app_core_library(sarn_app_ask_json STATIC core/src/ask/partial_json.cpp)
target_link_libraries(sarn_app_ask_json PUBLIC nlohmann_json::nlohmann_json PRIVATE sarn_base)

sarn_add_test(NAME app_ask_json_tests
  SOURCES core/tests/ask/partial_json_test.cpp
  LIBS sarn_app_ask_json)

sarn_add_fuzz(NAME fuzz_ask_partial_json SOURCES core/fuzz/ask_partial_json_fuzz.cpp LIBS sarn_app_ask_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/ask_partial_json)

sarn_app_core_library(sarn_app_ask STATIC
  core/src/ask/ask_facts.cpp
  core/src/ask/ask_tools.cpp
  core/src/ask/ask_reply.cpp
  core/src/ask/ask_sheet.cpp
  core/src/ask/ask_model.cpp
  core/src/ask/ask_view.cpp)
target_link_libraries(sarn_app_ask
  PUBLIC sarn_app_shell sarn_app_connection sarn_app_guardian_ask sarn_kit_guardian sarn_kit_localizer
    sarn_platform_kit sarn_platform_ask nlohmann_json::nlohmann_json
  PRIVATE sarn_app_traffic sarn_app_guardian_rules sarn_kit_foundation sarn_firewall_model sarn_base ss_config)

sarn_add_test(NAME app_ask_tests
  SOURCES core/tests/ask/ask_facts_test.cpp core/tests/ask/ask_tools_test.cpp core/tests/ask/ask_reply_test.cpp
    core/tests/ask/ask_sheet_test.cpp
  LIBS sarn_app_ask sarn_app_traffic sarn_app_core_testing sarn_app_connection_testing sarn_platform_kit_testing
    sarn_test_support)

sarn_add_fuzz(NAME fuzz_ask_tools SOURCES core/fuzz/ask_tools_fuzz.cpp LIBS sarn_app_ask
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/ask_tools)
sarn_add_fuzz(NAME fuzz_ask_reply SOURCES core/fuzz/ask_reply_fuzz.cpp LIBS sarn_app_ask
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/ask_reply)

if(SARN_FUZZ)
  return()
endif()

# The snapshot over the atlas's real sources: sarn-fake-tunneld's flow table, a score cache in a
# temporary shared directory, the firewall controller reading its files and the refusal log on disk.
sarn_add_test(NAME app_ask_sources_tests
  SOURCES core/tests/ask/ask_facts_sources_test.cpp
  LIBS sarn_app_ask sarn_app_traffic sarn_app_firewall sarn_app_guardian sarn_app_connection_linux
    sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/firewall
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The conversation on manual time over the scripted model layer; applied rules go through the live
# firewall controller to its rules file and through the live Guardian source to the VPN service.
sarn_add_test(NAME app_ask_model_tests
  SOURCES core/tests/ask/ask_model_test.cpp core/tests/ask/ask_view_test.cpp
  LIBS sarn_app_ask sarn_app_traffic sarn_app_firewall sarn_app_core_testing sarn_app_connection_testing
    sarn_platform_ask_testing sarn_platform_kit_testing sarn_test_support
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/firewall)

# No Qt implementation of its own: the adapters live in the QML module.
add_library(sarn_app_ask_qt INTERFACE)
target_link_libraries(sarn_app_ask_qt INTERFACE sarn_app_ask)
sarn_app_area_target(sarn_app_ask_qt)

# The sheet, its standard-answer fallback and the conversation, with the adapters they make from
# their engine's AppContext.
sarn_qml_module(sarn_qml_ask SarnVPN.Ask Ask
  SOURCES qt/ask/ask_sheet_state.cpp qt/ask/ask_sheet_state.hpp
    qt/ask/ask_exchange_list.cpp qt/ask/ask_exchange_list.hpp qt/ask/ask_state.cpp qt/ask/ask_state.hpp
  QML MacAskSheet.qml MacAskFallback.qml MacAskView.qml AskExchangeBlock.qml AskSuggestionRow.qml AskDivider.qml
  LIBS sarn_app_ask_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_ask ask_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/sparkles.svg
  resources/symbols/info.circle.svg
  resources/symbols/arrow.up.circle.fill.svg
  resources/symbols/hand.raised.fill.svg
  resources/symbols/checkmark.circle.fill.svg
  resources/symbols/checkmark.shield.fill.svg
  resources/symbols/checkmark.svg)

# The sheet and the conversation offscreen over the Guardian live rig and the scripted model
# layer on manual time, light and dark.
sarn_add_test(NAME app_ask_ui_tests LABELS ui
  SOURCES qt/tests/ask/ask_sheet_ui_test.cpp qt/tests/ask/ask_view_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_ask sarn_app_guardian_ask sarn_app_connection_testing sarn_platform_ask_testing
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/qt/tests/guardian ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/ask)

# The sheet on llama.cpp with the tiny model the test makes through llama.cpp's own API: the
# overview answered by itself under the schema, no model file, and a model file lost between the
# gate and the first question.
if(TARGET sarn_platform_llama_testing)
  sarn_add_test(NAME app_ask_llama_ui_tests LABELS ui
    SOURCES qt/tests/ask/ask_llama_ui_test.cpp
    LIBS sarn_app_ui_testing sarn_app_ask sarn_app_connection_testing sarn_platform_ask_testing
      sarn_platform_llama_testing
    INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/qt/tests/guardian ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/ask
      ${PROJECT_SOURCE_DIR}/platform/tests/ask
    TIMEOUT 600)
endif()
