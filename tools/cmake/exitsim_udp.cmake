# The exit simulator's UDP associations: relay tests through the core's front, and DNS through the
# real core and a real resolver (dnsmasq).
sarn_add_test(NAME exitsim_udp_tests SOURCES exitsim/tests/mux_udp_test.cpp LIBS ss_front sarn_exitsim_mux ss_test_support)

if(NOT SARN_FUZZ)
  add_test(NAME core_udp_dns COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exitsim/tests/dns_through_core.sh
    ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(core_udp_dns PROPERTIES LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
