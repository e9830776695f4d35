# The tunnel core's interface area: configuration document and endpoint plan, sealed-configuration
# opener, lifecycle and the ss_* C interface.

set(SARN_DEFAULT_UPGRADE_HOST "" CACHE STRING "Host value of the carrier upgrade request when a configuration lists none")

add_library(ss_config STATIC src/config.cpp src/text.cpp)
target_include_directories(ss_config PUBLIC include)
target_link_libraries(ss_config PUBLIC nlohmann_json::nlohmann_json)
if(SARN_DEFAULT_UPGRADE_HOST)
  target_compile_definitions(ss_config PRIVATE SARN_DEFAULT_UPGRADE_HOST="${SARN_DEFAULT_UPGRADE_HOST}")
endif()
sarn_warnings(ss_config)

sarn_add_test(NAME ss_config_tests SOURCES tests/config_test.cpp tests/plan_test.cpp tests/text_test.cpp
  LIBS ss_config)
