# Connection control's core (client id, remote configuration fetch and policy, WireGuard profile
# provisioning), its calls into the engines, and `sarnvpn-ctl`.
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)

add_library(sarn_app_connctl STATIC
  core/src/settings_store.cpp
  core/src/client_id.cpp
  core/src/config_fetch.cpp
  core/src/config_policy.cpp
  core/src/wgtcp_provisioning.cpp
  core/src/connection_services.cpp)
target_include_directories(sarn_app_connctl PUBLIC core/include)
# ss_config for its UTF-8 and white-space helpers only.
target_link_libraries(sarn_app_connctl
  PUBLIC sarn_kit_foundation sarn_platform_http sarn_runtime nlohmann_json::nlohmann_json
  PRIVATE ss_config OpenSSL::Crypto)
sarn_warnings(sarn_app_connctl)
if(SARN_FUZZ)
  target_compile_options(sarn_app_connctl PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The opener and the key generator through the engines' C interfaces.
add_library(sarn_app_engine_clients STATIC core/src/engine_clients.cpp)
target_link_libraries(sarn_app_engine_clients
  PUBLIC sarn_app_connctl
  PRIVATE sarn_kit_clients sarn_kit_wgtcp_client sarnsocket wgtcp)
sarn_warnings(sarn_app_engine_clients)
target_link_libraries(sarn_app_core INTERFACE sarn_app_connctl sarn_app_engine_clients)

if(NOT SARN_FUZZ)
  add_executable(sarnvpn-ctl ctl/main.cpp)
  target_link_libraries(sarnvpn-ctl PRIVATE sarn_app_connctl sarn_app_engine_clients sarn_app_keychain)
  sarn_warnings(sarnvpn-ctl)
  sarn_bundle_info(sarnvpn-ctl)
  install(TARGETS sarnvpn-ctl DESTINATION bin)
endif()

sarn_add_test(NAME app_connctl_tests
  SOURCES core/tests/client_id_test.cpp core/tests/config_fetch_test.cpp core/tests/config_policy_test.cpp
    core/tests/wgtcp_provisioning_test.cpp
  LIBS sarn_app_connctl sarn_app_keychain sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_test_peers sarn_test_httplib sarn_test_support)

# sarnvpn-ctl as a child process; configurations sealed by the core's test sealer.
sarn_add_test(NAME sarnvpn_ctl_tests
  SOURCES ctl/tests/ctl_test.cpp
  LIBS sarn_app_connctl sarn_platform_secrets sarn_test_httplib ss_seal_test_util
  DEFINITIONS SARNVPN_CTL="$<TARGET_FILE:sarnvpn-ctl>"
  DEPENDS sarnvpn-ctl)

# The profile, made with the real key generator, run by the real service against the
# WireGuard-over-TCP test server in a network namespace (root).
sarn_add_test(NAME app_wgtcp_service_tests
  SOURCES core/tests/wgtcp_provisioning_service_test.cpp
  LIBS sarn_app_engine_clients sarn_app_keychain sarn_platform_secrets_testing sarn_platform_kit_testing
    sarn_test_peers sarn_test_httplib sarn_test_support sarn_kit_wgtcp_client wgtcp
  LABELS integration
  TIMEOUT 200
  INCLUDES ${PROJECT_SOURCE_DIR}/sarnsocket_wgtcp/testing
  DEFINITIONS WGTCP_TEST_SERVER_BIN="$<TARGET_FILE:wgtcp-test-server>"
  DEPENDS wgtcp-test-server)

sarn_add_fuzz(NAME fuzz_config_policy SOURCES core/fuzz/config_policy_fuzz.cpp LIBS sarn_app_connctl
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/config_policy)
sarn_add_fuzz(NAME fuzz_config_valid SOURCES core/fuzz/config_valid_fuzz.cpp LIBS sarn_app_connctl
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/config_valid)
sarn_add_fuzz(NAME fuzz_wgtcp_reply SOURCES core/fuzz/wgtcp_reply_fuzz.cpp LIBS sarn_app_connctl
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/wgtcp_reply)
