# Typed client of the WireGuard-over-TCP service's C interface. It sees only wgtcp.h; the executable
# that links it also links the service (the `wgtcp` shared library) or a fake of it.
add_library(sarn_kit_wgtcp_client STATIC src/wgtcp_client.cpp)
target_include_directories(sarn_kit_wgtcp_client PUBLIC include)
target_link_libraries(sarn_kit_wgtcp_client PUBLIC wgtcp_api sarn_base)
sarn_warnings(sarn_kit_wgtcp_client)

# The same for the WireGuard-over-TCP service's C interface (the wgtcp_* functions).
add_library(sarn_kit_fake_wgtcp OBJECT tests/fake_wgtcp.cpp)
target_include_directories(sarn_kit_fake_wgtcp PUBLIC tests)
target_link_libraries(sarn_kit_fake_wgtcp PUBLIC wgtcp_api)
sarn_warnings(sarn_kit_fake_wgtcp)

sarn_add_test(NAME kit_wgtcp_client_tests SOURCES tests/wgtcp_client_test.cpp
  LIBS sarn_kit_wgtcp_client sarn_kit_fake_wgtcp)
sarn_add_test(NAME kit_wgtcp_client_service_tests SOURCES tests/wgtcp_client_service_test.cpp
  LIBS sarn_kit_wgtcp_client wgtcp)
