# Typed client of the WireGuard-over-TCP service's C interface. The executable that links this
# also links the service (the `wgtcp` library) or a fake of it.
add_library(sarn_kit_wgtcp_client STATIC src/wgtcp_client.cpp)
target_include_directories(sarn_kit_wgtcp_client PUBLIC include ${PROJECT_SOURCE_DIR}/wgtcp_core/include)
target_link_libraries(sarn_kit_wgtcp_client PUBLIC ss_config)
sarn_warnings(sarn_kit_wgtcp_client)

sarn_add_test(NAME kit_wgtcp_client_tests SOURCES tests/wgtcp_client_test.cpp tests/fake_wgtcp.cpp
  LIBS sarn_kit_wgtcp_client)
sarn_add_test(NAME kit_wgtcp_client_service_tests SOURCES tests/wgtcp_client_service_test.cpp
  LIBS sarn_kit_wgtcp_client wgtcp)
