# WireGuard transport encryption against raw ChaCha20-Poly1305 in the same run.
sarn_add_bench(NAME bench_wg_crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../wireguard/wg_crypto_bench.cpp
  LIBS wgtcp_wireguard)
