# The tunnel's Guardian passes: scoring through the tunnel, automatic rules, alerts, widget record.
# Part of the provider library: GuardianWork calls them.
target_sources(sarn_tunnel_provider PRIVATE src/guardian_passes.cpp)

# Tables over the kit's fake core, a manual clock, a temporary shared directory and the local
# scoring service.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME tunnel_guardian_tests
    SOURCES tests/guardian_passes_test.cpp
    LIBS sarn_tunnel_provider sarn_kit_clients sarn_kit_fake_core sarn_kit_fake_wgtcp sarn_scoring_service sarn_platform_kit_testing sarn_platform_http_testing
         sarn_platform_user_notifications_testing
    INCLUDES ${PROJECT_SOURCE_DIR}/tools)
endif()

# End to end through the real core on the exit simulator, with the production scoring session.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME tunnel_guardian_core_tests
    SOURCES tests/guardian_passes_core_test.cpp
    LIBS sarn_tunnel_provider sarn_kit_clients ss_core sarn_kit_fake_wgtcp sarn_exitsim sarn_scoring_service sarn_platform_kit_testing
         sarn_platform_user_notifications
    INCLUDES ${PROJECT_SOURCE_DIR}/SarnVPNKit/tests ${PROJECT_SOURCE_DIR}/tools
    TIMEOUT 120)
endif()
