# Noise transport cost next to OpenSSL's raw ChaCha20-Poly1305, and the carrier open on loopback.
sarn_add_bench(NAME bench_noise SOURCES noise/noise_bench.cpp LIBS ss_carriers sarn_exitsim)
