# The core's tests against the exit simulator (tools/exitsim): a real exit server on loopback for
# carriers, the endpoint race, the pool, the SOCKS5 front, the control channel and the lifecycle.
# Only tests depend on it; the core's libraries never do.
sarn_add_test(NAME ss_tunnel_tests SOURCES tests/tunnel_test.cpp LIBS ss_carriers sarn_exitsim ss_test_support)
sarn_add_test(NAME ss_select_tests SOURCES tests/select_test.cpp LIBS ss_carriers sarn_exitsim)
sarn_add_test(NAME ss_mux_pool_tests SOURCES tests/mux_test.cpp LIBS ss_mux ss_policy sarn_exitsim_mux)
sarn_add_test(NAME ss_front_tests SOURCES tests/socks5_test.cpp LIBS ss_front sarn_exitsim_mux ss_test_support)
# The control channel through the C interface (ss_core holds the ss_* functions).
sarn_add_test(NAME ss_ctl_c_api_tests SOURCES tests/ctl_c_api_test.cpp LIBS ss_core ss_mux sarn_exitsim_mux)
sarn_add_test(NAME ss_core_exit_tests SOURCES tests/lifecycle_exit_test.cpp LIBS ss_core sarn_exitsim
  LABELS integration TIMEOUT 200)
if(NOT SARN_FUZZ)
  # The block-list download through the front and the exit to a cpp-httplib server.
  sarn_add_test(NAME ss_policy_refresh_front_tests
    SOURCES tests/blocklist_refresh_front_test.cpp
    LIBS ss_policy ss_testing_geo ss_front sarn_exitsim ss_test_support PkgConfig::SARN_HTTPLIB)
endif()
