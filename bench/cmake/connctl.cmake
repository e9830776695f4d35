# Connection control: the configuration policy's cached read next to a parse per read, same run.
find_package(fmt REQUIRED)
sarn_add_bench(NAME bench_config_policy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../connctl/config_policy_bench.cpp
  LIBS sarn_app_connection sarn_platform_kit_testing fmt::fmt)
