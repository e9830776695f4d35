# The home page's rules without Qt: the interface style, the desktop's clipboard and URL opener,
# springs, the connect dial, the region card, the rings layout and the session panel; and the byte
# count formatter the controller and later pages share.
add_library(sarn_app_formatters STATIC core/src/byte_count_formatter.cpp)
target_include_directories(sarn_app_formatters PUBLIC core/include)
sarn_warnings(sarn_app_formatters)
target_link_libraries(sarn_app_core INTERFACE sarn_app_formatters)

add_library(sarn_app_home STATIC
  core/src/interface_style.cpp
  core/src/desktop_services.cpp
  core/src/spring.cpp
  core/src/dial_model.cpp
  core/src/region_card_model.cpp
  core/src/home_policy.cpp
  core/src/rings_home_model.cpp
  core/src/home_model.cpp)
target_include_directories(sarn_app_home PUBLIC core/include)
target_link_libraries(sarn_app_home PUBLIC sarn_app_shell sarn_app_formatters sarn_app_connctl sarn_kit_localizer
  PRIVATE sarn_kit_guardian sarn_runtime)
sarn_warnings(sarn_app_home)
target_link_libraries(sarn_app_core INTERFACE sarn_app_home)

sarn_add_test(NAME app_home_tests
  SOURCES core/tests/interface_style_test.cpp core/tests/spring_test.cpp core/tests/dial_model_test.cpp
          core/tests/region_card_test.cpp core/tests/byte_count_formatter_test.cpp core/tests/home_policy_test.cpp
          core/tests/rings_home_test.cpp core/tests/home_model_test.cpp
  LIBS sarn_app_home sarn_app_core_testing sarn_platform_kit_testing)
