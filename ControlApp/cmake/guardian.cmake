# Guardian without Qt: the screens' shared facts (traffic classes, per-destination facts and
# groups, their summaries and attention order, the labels every screen gives a destination, the
# destination list's filters and the treemap layout), the saved scan report, the refused-connection
# log ("guard-events.json") and the Guardian centre, which turns the tunnel's snapshots and notes
# into today's count, the protection state and notices.
sarn_app_area(guardian USES style shell settings connection firewall)

sarn_app_core_library(sarn_app_guardian STATIC
  core/src/guardian/guardian_protocol.cpp
  core/src/guardian/guardian_labels.cpp
  core/src/guardian/guardian_facts.cpp
  core/src/guardian/traffic_filters.cpp
  core/src/guardian/treemap.cpp
  core/src/guardian/guardian_report_store.cpp
  core/src/guardian/guard_store.cpp
  core/src/guardian/guardian_center.cpp
  core/src/guardian/guardian_traffic_model.cpp
  core/src/guardian/guardian_traffic_map.cpp
  core/src/guardian/guardian_context_lines.cpp)
# ss_config for its case helpers only.
target_link_libraries(sarn_app_guardian
  PUBLIC sarn_app_style sarn_app_shell sarn_app_settings sarn_app_connection sarn_kit_foundation sarn_kit_guardian
    sarn_kit_localizer nlohmann_json::nlohmann_json
  PRIVATE sarn_platform_files sarn_platform_http sarn_platform_secrets sarn_platform_tunnel_control sarn_runtime
    ss_config)

sarn_add_test(NAME app_guardian_tests
  SOURCES core/tests/guardian/guardian_protocol_test.cpp core/tests/guardian/guardian_labels_test.cpp
    core/tests/guardian/guardian_facts_test.cpp core/tests/guardian/guardian_summaries_test.cpp
    core/tests/guardian/traffic_filters_test.cpp core/tests/guardian/treemap_test.cpp
    core/tests/guardian/guardian_report_store_test.cpp core/tests/guardian/guardian_context_lines_test.cpp
  LIBS sarn_app_guardian sarn_platform_kit_testing)

sarn_add_test(NAME app_guardian_center_tests
  SOURCES core/tests/guardian/guard_store_test.cpp core/tests/guardian/guardian_center_test.cpp
  LIBS sarn_app_guardian sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_guardian_facts SOURCES core/fuzz/guardian_facts_fuzz.cpp LIBS sarn_app_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_facts)
sarn_add_fuzz(NAME fuzz_guardian_saved_report SOURCES core/fuzz/guardian_saved_report_fuzz.cpp LIBS sarn_app_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_saved_report)
sarn_add_fuzz(NAME fuzz_treemap SOURCES core/fuzz/treemap_fuzz.cpp LIBS sarn_app_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/treemap)
sarn_add_fuzz(NAME fuzz_guard_log SOURCES core/fuzz/guard_log_fuzz.cpp LIBS sarn_app_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guard_log)
sarn_add_fuzz(NAME fuzz_guardian_notes SOURCES core/fuzz/guardian_notes_fuzz.cpp
  LIBS sarn_app_guardian sarn_app_core_testing
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_notes)

# Protection profiles: the source that switches lists (downloading and verifying them first) and
# the model behind the profile pages.
target_sources(sarn_app_guardian PRIVATE core/src/guardian/guardian_profiles.cpp core/src/guardian/guardian_places.cpp)
target_link_libraries(sarn_app_guardian PRIVATE ICU::uc)

sarn_add_fuzz(NAME fuzz_guardian_custom_import SOURCES core/fuzz/guardian_custom_import_fuzz.cpp LIBS sarn_app_guardian
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_custom_import)

sarn_add_test(NAME app_guardian_profiles_tests
  SOURCES core/tests/guardian/guardian_profiles_test.cpp core/tests/guardian/guardian_places_test.cpp
  LIBS sarn_app_guardian sarn_app_core_testing sarn_platform_kit_testing sarn_scoring_service sarn_test_support
    sarn_test_httplib)

# Rules: the user's allow and deny hosts, the Guardian switch and its categories, the texts that
# name a refusal, and the rules page's model.
sarn_app_core_library(sarn_app_guardian_rules STATIC
  core/src/guardian/guardian_rules.cpp
  core/src/guardian/rules_page_model.cpp
  core/src/guardian/guardian_feed_model.cpp
  core/src/guardian/guardian_traffic_sections_model.cpp
  core/src/guardian/guardian_sheet_model.cpp
  core/src/guardian/guardian_traffic_header_model.cpp
  core/src/guardian/guardian_report_model.cpp
  core/src/guardian/mac_protection_page.cpp)
target_link_libraries(sarn_app_guardian_rules
  PUBLIC sarn_app_guardian sarn_app_connection sarn_app_firewall sarn_kit_guardian sarn_kit_localizer
  PRIVATE sarn_firewall_model sarn_platform_notify ss_config nlohmann_json::nlohmann_json)

sarn_add_test(NAME app_guardian_rules_tests
  SOURCES core/tests/guardian/guardian_rules_test.cpp core/tests/guardian/rules_page_model_test.cpp
  LIBS sarn_app_guardian_rules sarn_app_connection_testing sarn_platform_notify_testing sarn_platform_kit_testing
    sarn_firewall_model
    sarn_test_support)

# The traffic model and the home card's feed on manual time with scripted sources.
sarn_add_test(NAME app_guardian_traffic_tests
  SOURCES core/tests/guardian/guardian_traffic_model_test.cpp core/tests/guardian/guardian_feed_model_test.cpp
    core/tests/guardian/guardian_traffic_sections_test.cpp core/tests/guardian/guardian_traffic_map_test.cpp
  LIBS sarn_app_guardian_rules sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

# The Guardian panel: its card, live loop and refreshes, the traffic header, the confirmation and
# the report, on manual time.
sarn_add_test(NAME app_guardian_panel_tests
  SOURCES core/tests/guardian/guardian_sheet_model_test.cpp core/tests/guardian/mac_protection_page_test.cpp
  LIBS sarn_app_guardian_rules sarn_app_connection_testing sarn_platform_kit_testing sarn_platform_notify_testing
    sarn_firewall_model sarn_test_support)

sarn_add_fuzz(NAME fuzz_guardian_rules SOURCES core/fuzz/guardian_rules_fuzz.cpp LIBS sarn_app_guardian_rules
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_rules)

# Ask: the question engine (five fixed questions answered from flows, scores and today's
# refusals, no language model) and the conversation model that gathers the facts for each ask.
sarn_app_core_library(sarn_app_guardian_ask STATIC
  core/src/guardian/guardian_ask_engine.cpp
  core/src/guardian/guardian_ask_model.cpp)
target_link_libraries(sarn_app_guardian_ask
  PUBLIC sarn_app_guardian sarn_app_guardian_rules sarn_app_connection sarn_app_shell sarn_kit_guardian
    sarn_kit_localizer)

sarn_add_test(NAME app_guardian_ask_tests
  SOURCES core/tests/guardian/guardian_ask_engine_test.cpp core/tests/guardian/guardian_ask_model_test.cpp
  LIBS sarn_app_guardian_ask sarn_app_connection_testing sarn_platform_kit_testing sarn_test_support)

sarn_add_fuzz(NAME fuzz_guardian_ask SOURCES core/fuzz/guardian_ask_fuzz.cpp LIBS sarn_app_guardian_ask
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/guardian_ask
  DEFINITIONS SARN_TEST_INFO_PLIST="${SARN_INFO_PLIST}")

if(SARN_FUZZ)
  return()
endif()

# The Ask model over sarn-fake-tunneld's control socket, a real score cache and a real refusal log.
sarn_add_test(NAME app_guardian_ask_live_tests
  SOURCES core/tests/guardian/guardian_ask_live_test.cpp
  LIBS sarn_app_guardian_ask sarn_app_connection_linux sarn_app_connection_testing sarn_platform_kit_testing
    sarn_test_support
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The feed over sarn-fake-tunneld's control socket and a real score cache; the model's scan through
# the live source to the scoring stand-in (its endpoints are fixed per process).
sarn_add_test(NAME app_guardian_traffic_live_tests
  SOURCES core/tests/guardian/guardian_traffic_live_test.cpp
  LIBS sarn_app_guardian_rules sarn_app_connection_linux sarn_app_connection_testing sarn_scoring_service
    sarn_platform_kit_testing sarn_test_support
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# Notices go out through the shell's app notifications; of its own only the context lines' map,
# which the Guardian screens of higher areas hand to GuardianContextLines.qml too.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
add_library(sarn_app_guardian_qt STATIC qt/guardian/guardian_context_lines_map.cpp qt/guardian/guardian_context_lines_map.hpp)
target_include_directories(sarn_app_guardian_qt PUBLIC qt)
target_link_libraries(sarn_app_guardian_qt PUBLIC sarn_app_guardian sarn_app_style_qt sarn_app_shell_qt Qt6::Core)
sarn_warnings(sarn_app_guardian_qt)
sarn_app_area_target(sarn_app_guardian_qt)

# The real controller polling sarn-fake-tunneld, the log on disk and the notice on the test
# notification server, on a private session bus.
sarn_private_bus_test(NAME app_guardian_notices_tests
  SOURCES qt/tests/guardian/guardian_notices_test.cpp
  LIBS sarn_app_guardian_qt sarn_app_connection_linux sarn_app_core_testing sarn_test_notify_server
    sarn_platform_kit_testing sarn_test_support
  DEPENDS sarn-fake-tunneld notify_server
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# The rules page: its QML module and the adapter it makes from its engine's AppContext.
sarn_qml_module(sarn_qml_guardian SarnVPN.Guardian Guardian
  SOURCES qt/guardian/guardian_rules_state.cpp qt/guardian/guardian_rules_state.hpp
    qt/guardian/guardian_traffic_sections_state.cpp qt/guardian/guardian_traffic_sections_state.hpp
  QML GuardianRulesView.qml GuardianPill.qml GuardianTrafficList.qml GuardianContextLines.qml
  LIBS sarn_app_guardian_qt sarn_app_guardian_rules Qt6::QuickControls2)
qt_add_resources(sarn_qml_guardian guardian_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/xmark.circle.fill.svg
  resources/symbols/magnifyingglass.svg
  resources/symbols/xmark.svg
  resources/symbols/chevron.down.svg
  resources/symbols/hand.raised.fill.svg
  resources/symbols/arrow.left.arrow.right.circle.svg)

# The Profiles page and its sub-pages, with the state they share.
target_sources(sarn_qml_guardian PRIVATE qt/guardian/guardian_profiles_state.cpp qt/guardian/guardian_profiles_state.hpp
  qt/guardian/section_rows.hpp qt/guardian/guardian_places_state.cpp qt/guardian/guardian_places_state.hpp)
foreach(_qml GuardianProfilesView.qml GuardianProfileList.qml GuardianPlacesView.qml GuardianCustomListView.qml
    GuardianField.qml BusySpinner.qml)
  set_source_files_properties(qml/Guardian/${_qml} PROPERTIES QT_RESOURCE_ALIAS ${_qml})
  qt_target_qml_sources(sarn_qml_guardian QML_FILES qml/Guardian/${_qml})
endforeach()
qt_add_resources(sarn_qml_guardian guardian_profile_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/plus.circle.svg resources/symbols/xmark.svg)

# The Guardian panel (the status card and traffic header over the destination list, the scan
# confirmation and the report) and the Protection page that embeds it, with its sheets.
target_sources(sarn_qml_guardian PRIVATE qt/guardian/guardian_panel_state.cpp qt/guardian/guardian_panel_state.hpp
  qt/guardian/guardian_traffic_support.hpp qt/guardian/protection_page_state.cpp qt/guardian/protection_page_state.hpp)
foreach(_qml GuardianPanel.qml MacProtectionPage.qml GuardianSheetWindow.qml)
  set_source_files_properties(qml/Guardian/${_qml} PROPERTIES QT_RESOURCE_ALIAS ${_qml})
  qt_target_qml_sources(sarn_qml_guardian QML_FILES qml/Guardian/${_qml})
endforeach()
qt_add_resources(sarn_qml_guardian guardian_panel_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/shield.slash.svg resources/symbols/exclamationmark.circle.svg
  resources/symbols/checkmark.shield.fill.svg resources/symbols/arrow.clockwise.svg
  resources/symbols/bubble.left.and.text.bubble.right.svg resources/symbols/chevron.backward.svg
  resources/symbols/chevron.forward.svg resources/symbols/slider.horizontal.3.svg
  resources/symbols/list.bullet.rectangle.svg resources/symbols/checkmark.shield.svg resources/symbols/checkmark.svg)

sarn_add_test(NAME app_guardian_profiles_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_profiles_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian sarn_app_connection_testing sarn_test_httplib)

sarn_add_test(NAME app_guardian_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_rules_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_rules sarn_app_connection_testing)

# The destination list over the live source on the in-memory VPN service, on manual time.
sarn_add_test(NAME app_guardian_traffic_list_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_traffic_list_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_rules sarn_app_connection_testing)

# The Guardian panel over the live source on the in-memory VPN service and a scripted scan, on
# manual time.
sarn_add_test(NAME app_guardian_panel_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_panel_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_rules sarn_app_connection_testing)

# The Guardian panel's models against the real daemon in a network namespace, scanning through
# the scoring stand-in on loopback.
sarn_add_test(NAME app_guardian_panel_netns_tests
  SOURCES core/tests/guardian/guardian_panel_netns_test.cpp
  LIBS sarn_app_guardian_rules sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support
    sarn_tunnel_test_support sarn_app_connection_linux sarn_app_connection_testing sarn_platform_notify_testing
    sarn_scoring_service
  LABELS integration
  TIMEOUT 300
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/ctl/tests
  DEPENDS sarnvpn-ctl sarn-tunneld sarn-exitsim
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>")

# The Protection page over the live source on the in-memory VPN service, on manual time.
sarn_add_test(NAME app_protection_page_ui_tests LABELS ui
  SOURCES qt/tests/guardian/protection_page_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_rules sarn_app_connection_testing)

# The rules page's model against the real daemon in a network namespace, with the exit simulator.
sarn_add_test(NAME app_guardian_rules_netns_tests
  SOURCES core/tests/guardian/rules_tunneld_netns_test.cpp
  LIBS sarn_app_guardian_rules sarn_kit_foundation sarn_platform_secrets sarn_platform_kit_testing sarn_test_support
    sarn_tunnel_test_support sarn_app_connection_linux sarn_app_connection_testing sarn_platform_notify_testing
  LABELS integration
  TIMEOUT 300
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/ctl/tests
  DEPENDS sarnvpn-ctl sarn-tunneld sarn-exitsim
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>" SARN_TUNNELD="$<TARGET_FILE:sarn-tunneld>" SARN_EXITSIM="$<TARGET_FILE:sarn-exitsim>")

# The traffic sections above the destination list: the map, the class bar and legend, the
# attention cards (with the context lines) and the country chips, over the list's state.
target_sources(sarn_qml_guardian PRIVATE qt/guardian/keyed_rows_model.cpp qt/guardian/keyed_rows_model.hpp
  qt/guardian/guardian_traffic_overview_state.cpp qt/guardian/guardian_traffic_overview_state.hpp)
foreach(_qml GuardianTrafficOverview.qml GuardianTrafficMap.qml GuardianClassBar.qml GuardianAttentionCards.qml
    GuardianCountryChips.qml GuardianTapTarget.qml)
  set_source_files_properties(qml/Guardian/${_qml} PROPERTIES QT_RESOURCE_ALIAS ${_qml})
  qt_target_qml_sources(sarn_qml_guardian QML_FILES qml/Guardian/${_qml})
endforeach()
qt_add_resources(sarn_qml_guardian guardian_overview_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/waveform.path.ecg.svg resources/symbols/exclamationmark.shield.fill.svg
  resources/symbols/checkmark.circle.svg)

sarn_add_test(NAME app_guardian_traffic_overview_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_traffic_overview_ui_test.cpp qt/tests/guardian/guardian_context_lines_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_rules sarn_app_connection_testing)
# The Ask sheet: its adapter over the conversation model, the standard-answer sheet the Ask
# area's fallback embeds, the body of a standard answer, and the shield of its answers.
target_sources(sarn_qml_guardian PRIVATE qt/guardian/guardian_ask_state.cpp qt/guardian/guardian_ask_state.hpp)
target_link_libraries(sarn_qml_guardian PRIVATE sarn_app_guardian_ask)
set_source_files_properties(qml/Guardian/GuardianAskSheet.qml PROPERTIES QT_RESOURCE_ALIAS GuardianAskSheet.qml)
set_source_files_properties(qml/Guardian/GuardianAnswerLines.qml PROPERTIES QT_RESOURCE_ALIAS GuardianAnswerLines.qml)
qt_target_qml_sources(sarn_qml_guardian QML_FILES qml/Guardian/GuardianAskSheet.qml qml/Guardian/GuardianAnswerLines.qml)
qt_add_resources(sarn_qml_guardian guardian_ask_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/checkmark.shield.fill.svg)
# The sheet over the live source on the in-memory VPN service, on manual time, light and dark.
sarn_add_test(NAME app_guardian_ask_ui_tests LABELS ui
  SOURCES qt/tests/guardian/guardian_ask_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_ask sarn_app_connection_testing nlohmann_json::nlohmann_json)
