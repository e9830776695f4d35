# Guardian on the home page: the protection card (its status, count, switch, latest notices and the
# task that keeps its feed fresh) and the notice detail with Trust and Block; its QML module
# SarnVPN.GuardianHome.
sarn_app_area(guardian_home USES style shell settings connection guardian)

sarn_app_core_library(sarn_app_guardian_home STATIC
  core/src/guardian_home/notice_detail_model.cpp
  core/src/guardian_home/guardian_home_card_model.cpp)
target_link_libraries(sarn_app_guardian_home
  PUBLIC sarn_app_guardian sarn_app_guardian_rules sarn_app_connection sarn_kit_guardian sarn_kit_localizer)

sarn_add_test(NAME app_guardian_home_tests
  SOURCES core/tests/guardian_home/notice_detail_test.cpp
    core/tests/guardian_home/guardian_home_card_test.cpp
  LIBS sarn_app_guardian_home sarn_app_connection_testing sarn_platform_notify_testing sarn_platform_kit_testing
    sarn_firewall_model sarn_test_support)

if(SARN_FUZZ)
  return()
endif()

# No Qt implementation of its own: the adapters live in the QML module.
add_library(sarn_app_guardian_home_qt INTERFACE)
target_link_libraries(sarn_app_guardian_home_qt INTERFACE sarn_app_guardian_home sarn_app_guardian_qt)
sarn_app_area_target(sarn_app_guardian_home_qt)

# The card and the notice detail, with the adapters they make from their
# engine's AppContext.
sarn_qml_module(sarn_qml_guardian_home SarnVPN.GuardianHome GuardianHome
  SOURCES qt/guardian_home/guardian_home_card_state.cpp qt/guardian_home/guardian_home_card_state.hpp
    qt/guardian_home/guardian_notice_detail_state.cpp qt/guardian_home/guardian_notice_detail_state.hpp
  QML GuardianHomeCard.qml GuardianNoticeDetail.qml GuardianNoticeDetailWindow.qml
  LIBS sarn_app_guardian_home_qt Qt6::QuickControls2)
qt_add_resources(sarn_qml_guardian_home guardian_home_resources PREFIX /sarnvpn BASE resources FILES
  resources/symbols/shield.slash.svg
  resources/symbols/checkmark.shield.fill.svg
  resources/symbols/checkmark.shield.svg
  resources/symbols/hand.raised.fill.svg
  resources/symbols/exclamationmark.shield.fill.svg
  resources/symbols/waveform.path.ecg.svg
  resources/symbols/bubble.left.and.text.bubble.right.svg)

# The card, the detail and the context lines offscreen over the live source on the in-memory VPN
# service, on manual time, light and dark.
sarn_add_test(NAME app_guardian_home_ui_tests LABELS ui
  SOURCES qt/tests/guardian_home/guardian_home_card_ui_test.cpp qt/tests/guardian_home/guardian_feed_ui_test.cpp
  LIBS sarn_app_ui_testing sarn_app_guardian_home sarn_app_connection_testing
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/qt/tests/guardian)

# The switch and Trust over the real settings store, the inotify centre and sarn-fake-tunneld's
# control socket.
sarn_add_test(NAME app_guardian_home_live_tests
  SOURCES core/tests/guardian_home/guardian_home_live_test.cpp
  LIBS sarn_app_guardian_home sarn_app_connection_linux sarn_app_connection_testing sarn_platform_notify
    sarn_platform_kit_testing sarn_test_support sarn_firewall_model
  DEPENDS sarn-fake-tunneld
  DEFINITIONS SARN_FAKE_TUNNELD="$<TARGET_FILE:sarn-fake-tunneld>")

# Block and Trust against the real sarn-filterd in protect-only mode (root, network namespaces).
sarn_add_test(NAME app_guardian_home_filterd_tests
  SOURCES core/tests/guardian_home/guardian_home_filterd_test.cpp
  LIBS sarn_app_guardian_home sarn_filter_test_world
  LABELS integration
  TIMEOUT 300)
