# Texts in the user's language: per-language JSON tables beside the bundle property list, ICU for
# region names; the locale's formats of lists, numbers, money, days, date intervals and relative
# times (ICU). No Qt, so daemons and command-line tools share it with the app.
find_package(ICU REQUIRED COMPONENTS uc i18n)

add_library(sarn_kit_localizer STATIC src/localizer.cpp src/locale_formats.cpp)
target_include_directories(sarn_kit_localizer PUBLIC include)
target_link_libraries(sarn_kit_localizer PUBLIC sarn_platform_kit PRIVATE sarn_base ss_config nlohmann_json::nlohmann_json ICU::i18n ICU::uc)
sarn_warnings(sarn_kit_localizer)

sarn_add_test(NAME kit_localizer_tests SOURCES tests/localizer_test.cpp tests/locale_formats_test.cpp
  LIBS sarn_kit_localizer sarn_base sarn_platform_kit_testing)
