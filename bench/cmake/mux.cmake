# One stream's throughput over a Yamux session on loopback TCP, next to the same bytes over a bare
# TCP connection (and over Yamux on a Noise carrier) in the same run.
sarn_add_bench(NAME bench_mux
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../mux/mux_bench.cpp
  LIBS ss_mux)
