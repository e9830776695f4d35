# Carriers: protected dialling, Noise framing and session, carrier open, hello texts, endpoint race.
add_library(ss_carriers STATIC src/protect.cpp src/noise.cpp src/hello.cpp src/tunnel.cpp)
target_include_directories(ss_carriers PUBLIC include)
target_link_libraries(ss_carriers PUBLIC ss_base ss_config sarn_runtime OpenSSL::Crypto)
sarn_warnings(ss_carriers)

sarn_add_test(NAME ss_noise_tests SOURCES tests/noise_test.cpp LIBS ss_carriers)
sarn_add_test(NAME ss_protect_tests SOURCES tests/protect_test.cpp LIBS ss_carriers)
sarn_add_test(NAME ss_tunnel_tests SOURCES tests/tunnel_test.cpp LIBS ss_carriers sarn_exitsim)
