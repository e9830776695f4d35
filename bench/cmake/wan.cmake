# The delay line between network namespaces that bench/wan/wan_throughput.sh measures through.
add_executable(sarn-delay-line ${CMAKE_CURRENT_LIST_DIR}/../wan/delay_line.cpp)
sarn_warnings(sarn-delay-line)
target_link_libraries(sarn-delay-line PRIVATE Threads::Threads)
