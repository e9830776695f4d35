# Ask without Qt: the partial-JSON reader that turns a streamed model reply into a value per token.
sarn_app_area(ask)
find_package(nlohmann_json REQUIRED)

sarn_app_core_library(sarn_app_ask_json STATIC core/src/ask/partial_json.cpp)
target_link_libraries(sarn_app_ask_json PUBLIC nlohmann_json::nlohmann_json PRIVATE sarn_base)

sarn_add_test(NAME app_ask_json_tests
  SOURCES core/tests/ask/partial_json_test.cpp
  LIBS sarn_app_ask_json)

sarn_add_fuzz(NAME fuzz_ask_partial_json SOURCES core/fuzz/ask_partial_json_fuzz.cpp LIBS sarn_app_ask_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/ask_partial_json)
