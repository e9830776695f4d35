# The exit simulator's multiplexed side (Yamux server, control streams, verdicts) for tests.
add_library(sarn_exitsim_mux STATIC exitsim/src/mux_exit.cpp)
target_include_directories(sarn_exitsim_mux PUBLIC exitsim/include)
target_link_libraries(sarn_exitsim_mux PUBLIC sarn_exitsim ss_mux)
sarn_warnings(sarn_exitsim_mux)
