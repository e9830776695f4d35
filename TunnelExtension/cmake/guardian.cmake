# The tunnel's Guardian passes: scoring through the tunnel, automatic rules, alerts, widget record.
add_library(sarn_tunnel_guardian STATIC src/guardian_passes.cpp)
target_include_directories(sarn_tunnel_guardian PUBLIC include)
target_link_libraries(sarn_tunnel_guardian
  PUBLIC sarn_kit_clients sarn_kit_guardian sarn_kit_foundation sarn_platform_http sarn_runtime)
sarn_warnings(sarn_tunnel_guardian)

# Tables over the kit's fake core, a manual clock, a temporary shared directory and the local
# scoring service.
if(NOT SARN_FUZZ)
  sarn_add_test(NAME tunnel_guardian_tests
    SOURCES tests/guardian_passes_test.cpp ${PROJECT_SOURCE_DIR}/SarnVPNKit/tests/fake_core.cpp
    LIBS sarn_tunnel_guardian sarn_scoring_service sarn_platform_kit_testing sarn_platform_http_testing
         sarn_platform_user_notifications_testing
    INCLUDES ${PROJECT_SOURCE_DIR}/SarnVPNKit/tests ${PROJECT_SOURCE_DIR}/tools)
endif()
