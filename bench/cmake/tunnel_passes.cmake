# The tunnel's automatic-rules pass over a full score cache next to parsing that cache alone, same run.
sarn_add_bench(NAME bench_tunnel_auto_rules
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tunnel/auto_rules_bench.cpp
  LIBS sarn_tunnel_provider sarn_kit_clients sarn_kit_fake_core sarn_kit_fake_wgtcp sarn_platform_kit_testing)
