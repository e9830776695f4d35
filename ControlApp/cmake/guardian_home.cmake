# Guardian on the home page: the protection card (its status, count, switch, latest notices and the
# task that keeps its feed fresh), the notice detail with Trust and Block, and the context lines
# that say who stands behind a destination; its QML module SarnVPN.GuardianHome.
sarn_app_area(guardian_home USES style shell settings connection guardian)

sarn_app_core_library(sarn_app_guardian_home STATIC
  core/src/guardian_home/guardian_context_lines.cpp
  core/src/guardian_home/notice_detail_model.cpp
  core/src/guardian_home/guardian_home_card_model.cpp)
target_link_libraries(sarn_app_guardian_home
  PUBLIC sarn_app_guardian sarn_app_guardian_rules sarn_app_connection sarn_kit_guardian sarn_kit_localizer)

sarn_add_test(NAME app_guardian_home_tests
  SOURCES core/tests/guardian_home/guardian_context_lines_test.cpp core/tests/guardian_home/notice_detail_test.cpp
    core/tests/guardian_home/guardian_home_card_test.cpp
  LIBS sarn_app_guardian_home sarn_app_connection_testing sarn_platform_notify_testing sarn_platform_kit_testing
    sarn_firewall_model sarn_test_support)

if(SARN_FUZZ)
  return()
endif()
