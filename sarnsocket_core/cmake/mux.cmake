# Multiplexed carriers: the in-memory pipe, Yamux, the carrier pool and the control channel.
add_library(ss_mux STATIC src/pipe.cpp src/yamux.cpp)
target_include_directories(ss_mux PUBLIC include)
target_link_libraries(ss_mux PUBLIC ss_base sarn_runtime nlohmann_json::nlohmann_json)
sarn_warnings(ss_mux)

sarn_add_test(NAME ss_mux_tests SOURCES tests/yamux_test.cpp tests/pipe_test.cpp LIBS ss_mux)
