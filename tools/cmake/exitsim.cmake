# The exit simulator: a local exit server for tests and benchmarks (library + program).
add_library(sarn_exitsim STATIC exitsim/src/exitsim.cpp)
target_include_directories(sarn_exitsim PUBLIC exitsim/include)
target_link_libraries(sarn_exitsim PUBLIC ss_carriers sarn_runtime)
sarn_warnings(sarn_exitsim)

add_executable(sarn-exitsim exitsim/src/main.cpp)
target_link_libraries(sarn-exitsim PRIVATE sarn_exitsim sarn_exitsim_mux)
sarn_warnings(sarn-exitsim)
