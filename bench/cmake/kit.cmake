# Settings-store reads and writes next to the bare file-system calls they are built on, same run.
sarn_add_bench(NAME bench_shared_defaults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../kit/shared_defaults_bench.cpp
  LIBS sarn_kit_foundation sarn_platform_kit_testing)
