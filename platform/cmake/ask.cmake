# The on-device language model behind Ask: the interface with its default (no model) and the
# scripted double for tests; the llama.cpp backend in a library of its own, which only the app
# links. llama.cpp is never compiled: scripts/setup puts its prebuilt libraries and headers in
# SARN_LLAMA_DIR from two pinned npm packages; the backend opens the libraries at run time.
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_ask STATIC src/ask/unavailable_ask_model.cpp src/ask/ask_tool_turn.cpp)
target_include_directories(sarn_platform_ask PUBLIC include)
target_link_libraries(sarn_platform_ask PUBLIC nlohmann_json::nlohmann_json)
sarn_warnings(sarn_platform_ask)

if(NOT SARN_FUZZ)
  add_library(sarn_platform_ask_testing STATIC testing/src/scripted_ask_model.cpp)
  target_include_directories(sarn_platform_ask_testing PUBLIC testing/include)
  target_link_libraries(sarn_platform_ask_testing PUBLIC sarn_platform_ask PRIVATE sarn_app_ask_json)
  sarn_warnings(sarn_platform_ask_testing)

  sarn_add_test(NAME platform_ask_tests
    SOURCES tests/ask/scripted_ask_model_test.cpp
    LIBS sarn_platform_ask_testing)
endif()

set(SARN_LLAMA_DIR ${PROJECT_SOURCE_DIR}/build/_deps/llama CACHE PATH
  "llama.cpp's prebuilt libraries, headers and grammar converter (scripts/fetch_llama)")
if(NOT EXISTS ${SARN_LLAMA_DIR}/pinned)
  message(STATUS "llama.cpp is not in ${SARN_LLAMA_DIR} (scripts/setup puts it there): the Ask model's llama.cpp backend is left out")
  return()
endif()

# llama.cpp's JSON-schema-to-grammar converter and the JSON wrapper it uses, built from the
# bundle's source over Debian's nlohmann-json; third-party code, so without the project's warnings.
add_library(sarn_llama_grammar STATIC
  ${SARN_LLAMA_DIR}/common/json-schema-to-grammar.cpp
  ${SARN_LLAMA_DIR}/common/json.cpp
  linux/ask/llama_grammar.cpp)
set_source_files_properties(${SARN_LLAMA_DIR}/common/json-schema-to-grammar.cpp ${SARN_LLAMA_DIR}/common/json.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The project's common.h stands in for llama.cpp's (which pulls in all of `common`).
target_include_directories(sarn_llama_grammar PRIVATE linux/ask/common ${SARN_LLAMA_DIR}/common ${SARN_LLAMA_DIR}/include)
target_link_libraries(sarn_llama_grammar PRIVATE nlohmann_json::nlohmann_json)

add_library(sarn_platform_llama STATIC linux/ask/llama_library.cpp linux/ask/llama_ask_model.cpp)
target_include_directories(sarn_platform_llama PUBLIC include PRIVATE linux/ask)
target_include_directories(sarn_platform_llama SYSTEM PRIVATE ${SARN_LLAMA_DIR}/include)
target_link_libraries(sarn_platform_llama PUBLIC sarn_platform_ask PRIVATE sarn_llama_grammar sarn_app_ask_json
  nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
sarn_warnings(sarn_platform_llama)
# Installed where LlamaAskModel looks by default: <prefix>/lib/sarnvpn/llama beside bin/.
install(DIRECTORY ${SARN_LLAMA_DIR}/lib/ DESTINATION lib/sarnvpn/llama)
install(FILES ${SARN_LLAMA_DIR}/LICENSE DESTINATION share/doc/sarnvpn RENAME llama.cpp-LICENSE)

if(SARN_FUZZ)
  return()
endif()

# The tiny random-weight model the tests and the benchmark make through llama.cpp's own API.
add_library(sarn_platform_llama_testing STATIC testing/src/tiny_llama_model.cpp)
target_include_directories(sarn_platform_llama_testing PUBLIC testing/include linux/ask)
target_include_directories(sarn_platform_llama_testing SYSTEM PUBLIC ${SARN_LLAMA_DIR}/include)
target_link_libraries(sarn_platform_llama_testing PUBLIC sarn_platform_llama)
sarn_warnings(sarn_platform_llama_testing)
sarn_path_constants(sarn_platform_llama_testing PUBLIC SARN_LLAMA_LIB_DIR="${SARN_LLAMA_DIR}/lib"
  SARN_LLAMA_VOCAB="${SARN_LLAMA_DIR}/models/ggml-vocab-llama-spm.gguf")

sarn_add_test(NAME platform_llama_tests
  SOURCES tests/ask/llama_ask_model_test.cpp
  LIBS sarn_platform_llama sarn_platform_llama_testing sarn_platform_kit_testing sarn_app_ask_json
  TIMEOUT 600)
