# The carrier loop: the one TCP connection to the server, on the engine's carrier streams.
add_library(wgtcp_carrier STATIC ${CMAKE_CURRENT_LIST_DIR}/../src/carrier_loop.cpp)
target_include_directories(wgtcp_carrier PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(wgtcp_carrier PUBLIC wgtcp_streams sarn_runtime PRIVATE sarn_platform_net)
sarn_warnings(wgtcp_carrier)

sarn_add_test(NAME wgtcp_carrier_loop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/carrier_loop_test.cpp
  LIBS wgtcp_carrier wgtcp_test_support sarn_test_support sarn_platform_net
  LABELS integration TIMEOUT 300)

# The protect hook is set once per process, so its tests run in a binary of their own.
sarn_add_test(NAME wgtcp_protect_hook_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/protect_hook_test.cpp
  LIBS wgtcp_carrier sarn_test_support sarn_platform_net)
