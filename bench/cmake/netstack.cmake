# Single-connection throughput of the user-space stack against the kernel, next to kernel-to-kernel TCP.
sarn_add_bench(NAME bench_netstack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/netstack_bench.cpp
  LIBS wgtcp_test_support)
